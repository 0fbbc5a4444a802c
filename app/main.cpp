#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TOpenFileLimit.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char* argv[])
{
    // Before Qt opens anything: its own pipes and sockets count against the limit too.
    TOpenFileLimit::raiseToHard();
    QApplication application(argc, argv);
    // Built after the application and destroyed after the window, so the shared
    // network manager never outlives Qt.
    TGlobalData globalData;
    int result = 0;
    {
        TMainWindow window;
        window.show();
        // Once the window is up: a run the program was killed in may be resumed.
        QTimer::singleShot(0, &window, &TMainWindow::offerResume);
        result = application.exec();
    }
    return result;
}
