// zlm-e2e-driver: the real main window on an X display (run-xvfb.sh starts Xvfb and the
// simulator). It searches the loopback with UDP, loads the site list, opens the family
// drop-down, filters the list with real X input (xdotool), runs a mixed firmware upgrade,
// opens the About box from the Help menu, checks what the window shows at each step, and
// takes X screenshots (ImageMagick import) along the way.
//
// Only the two file dialogs are left out: the list goes in through loadList() and the image
// path into its line edit, which is what "Open..." does with the chosen file.

#include "TDeviceItem.h"
#include "TDeviceItemCtx.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TTimeScale.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <functional>

namespace {

bool waitFor(const std::function<bool()>& AReady, int ATimeoutMs)
{
    if (AReady())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&]() {
        if (AReady())
            loop.quit();
    });
    check.start(10);
    QTimer::singleShot(ATimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return AReady();
}

void settle(int AMs)
{
    waitFor([]() { return false; }, AMs);
}

// Real X input: xdotool sends it through the X server's test extension.
bool xdotool(const QStringList& AArguments)
{
    const int result = QProcess::execute(QStringLiteral("xdotool"), AArguments);
    if (result != 0)
        std::printf("error: xdotool %s -> %d\n", qPrintable(AArguments.join(QLatin1Char(' '))), result);
    return result == 0;
}

bool clickAt(const QPoint& AGlobal, int ACount = 1)
{
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(AGlobal.x()),
                    QString::number(AGlobal.y()), QStringLiteral("click"), QStringLiteral("--repeat"),
                    QString::number(ACount), QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
}

bool click(QWidget* AWidget)
{
    return clickAt(AWidget->mapToGlobal(AWidget->rect().center()));
}

bool typeText(const QString& AText)
{
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), AText});
}

// A shot of an area of the X screen (there is no window manager, so windows have no frame),
// stored with an 8-bit palette: the window's few flat colours survive it, and the files stay small.
bool screenshot(QWidget* AWindow, const QRect& AArea, const QString& APath)
{
    // The pointer is not in the picture, but a row under it would show its hover colour.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("0"), QStringLiteral("0")});
    AWindow->repaint();
    settle(500);
    const QString crop =
        QStringLiteral("%1x%2+%3+%4").arg(AArea.width()).arg(AArea.height()).arg(AArea.x()).arg(AArea.y());
    const int result = QProcess::execute(
        QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), crop, QStringLiteral("+repage"),
         QStringLiteral("+dither"), QStringLiteral("-colors"), QStringLiteral("256"), QStringLiteral("PNG8:") + APath});
    std::printf("screenshot %s (%s): %s\n", qPrintable(APath), qPrintable(crop), result == 0 ? "taken" : "failed");
    return result == 0;
}

bool screenshot(QWidget* AWindow, const QString& APath)
{
    return screenshot(AWindow, AWindow->frameGeometry(), APath);
}

// Opens a modal message box through AOpen and hands it to AHandle once it shows. The box runs
// its own event loop inside the click that opened it, so AHandle is called from a timer in that
// loop and must close the box; this returns once it has closed.
bool withModalBox(const std::function<bool()>& AOpen, const std::function<void(QMessageBox*)>& AHandle, int ATimeoutMs)
{
    bool handled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (handled || !box || !box->windowHandle() || !box->windowHandle()->isExposed())
            return;
        poll.stop();
        handled = true;
        AHandle(box);
    });
    poll.start(50);
    if (!AOpen())
        return false;
    return waitFor([&]() { return handled && !QApplication::activeModalWidget(); }, ATimeoutMs);
}

class Driver
{
public:
    Driver(TMainWindow* AWindow, const QString& AWorkDir) : m_window(AWindow), m_workDir(AWorkDir) {}

    template<class T>
    T* child(const char* AName) const
    {
        return m_window->findChild<T*>(QLatin1String(AName));
    }
    QString status() const { return m_window->statusBar()->currentMessage(); }
    TDeviceTreeWidget* tree() const { return m_window->deviceTree(); }

    TDeviceItem* row(const QString& AAddress) const
    {
        for (int i = 0; i < tree()->topLevelItemCount(); ++i) {
            if (tree()->topLevelItem(i)->text(2).section(QLatin1Char(':'), 0, 0) == AAddress)
                return tree()->deviceItem(i);
        }
        return nullptr;
    }

    bool check(bool ACondition, const QString& AWhat)
    {
        if (!ACondition) {
            std::printf("FAILED: %s\n", qPrintable(AWhat));
            ++m_failures;
        }
        return ACondition;
    }
    int failures() const { return m_failures; }

    QString writeImage(const QString& AName, const QByteArray& AVersion, int ASize) const
    {
        const QString path = m_workDir + QLatin1Char('/') + AName;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        QByteArray data = QByteArrayLiteral("ZLMFW version=") + AVersion + '\n';
        for (int i = data.size(); i < ASize; ++i)
            data.append(char((i * 131) & 0xff));
        file.write(data);
        return path;
    }

    void printRows() const
    {
        for (int i = 0; i < tree()->topLevelItemCount(); ++i) {
            const TDeviceItem* item = tree()->deviceItem(i);
            std::printf("  %s %-16s %-18s %-10s %-22s %-24s %s\n", item->isHidden() ? "hidden " : "visible",
                        qPrintable(item->text(1)), qPrintable(item->text(2)), qPrintable(item->text(3)),
                        qPrintable(item->text(5)), qPrintable(item->text(6)),
                        item->checkState(0) == Qt::Checked ? "ticked" : "unticked");
        }
    }

private:
    TMainWindow* m_window;
    QString m_workDir;
    int m_failures = 0;
};

int drive(TMainWindow* AWindow, const QString& AList, const QString& AShots, const QString& AWorkDir, int ADivisor)
{
    Driver d(AWindow, AWorkDir);
    if (!waitFor([AWindow]() { return AWindow->windowHandle() && AWindow->windowHandle()->isExposed(); }, 10000)) {
        std::printf("error: the window was never exposed on the X display\n");
        return 1;
    }
    settle(300);

    // 1. A UDP search, the mode the window starts in. It always asks 127.0.0.1:9999, where the
    //    simulator answers for all its devices; the unknown model is not listed.
    auto* search = d.child<QPushButton>("UdpSearchPushButton");
    if (!d.check(d.child<QRadioButton>("UdpSearchRadioButton")->isChecked() && search->isEnabled(),
                 QStringLiteral("the window starts in search mode")) ||
        !click(search) ||
        !d.check(waitFor([&]() { return d.status().contains(QLatin1String(" found, ")); }, 20000),
                 QStringLiteral("status after the search: ") + d.status()))
        return 1;
    const QString searched = QStringLiteral("Searching devices... 16 supported device(s) from all 17 found, 16 "
                                            "device(s) filtered and displayed");
    d.check(d.status() == searched, QStringLiteral("status after the search: ") + d.status());
    d.check(search->isEnabled(), QStringLiteral("Search is enabled again"));
    d.check(d.tree()->topLevelItemCount() == 16 && !d.row(QStringLiteral("127.0.0.25")),
            QStringLiteral("every device of a known model is listed, the unknown one is not"));
    for (int i = 0; i < d.tree()->topLevelItemCount(); ++i) {
        const TDeviceItem* item = d.tree()->deviceItem(i);
        d.check(item->ctx->status() == TDeviceItemCtx::stFound && item->text(6) == QLatin1String("Successful") &&
                    item->checkState(0) == Qt::Checked,
                QStringLiteral("found row ") + item->text(2) + QStringLiteral(": ") + item->text(6));
    }
    std::printf("after the search: %s\n", qPrintable(d.status()));
    d.printRows();
    if (!screenshot(AWindow, AShots + QStringLiteral("/udp-search.png")))
        return 1;

    // 2. The list, in list mode, as "Open..." loads it.
    auto* listMode = d.child<QRadioButton>("LoadListRadioButton");
    if (!listMode->isChecked() && (!click(listMode) || !waitFor([listMode]() { return listMode->isChecked(); }, 3000)))
        return 1;
    TGlobalData::instance()->setListFilename(AList);
    AWindow->loadList(AList);
    const QString loaded = QStringLiteral("Loading devices... 15 supported device(s) from all 17 loaded, 15 device(s) "
                                          "filtered and displayed");
    if (!d.check(waitFor([&]() { return d.status() == loaded; }, 30000),
                 QStringLiteral("status after the load: ") + d.status()))
        return 1;
    d.check(d.tree()->topLevelItemCount() == 16, QStringLiteral("the unknown model's row is gone"));
    TDeviceItem* off = d.row(QStringLiteral("127.0.0.26"));
    d.check(off && off->ctx->status() == TDeviceItemCtx::stSearchFailed && off->checkState(0) == Qt::Unchecked,
            QStringLiteral("the switched-off device failed its search and is unticked"));

    // 3. The family drop-down, opened with a click: "All", then the catalogue's families in its
    //    order. Escape closes it and leaves "All" selected.
    auto* family = d.child<TFilterComboBox>("FilterComboBox");
    QWidget* popup = family->view()->window();
    if (!click(family) ||
        !d.check(waitFor([popup]() { return popup->isVisible(); }, 3000), QStringLiteral("the family drop-down opens")))
        return 1;
    d.check(family->count() > 1 && family->itemText(0) == QLatin1String("All") &&
                family->findText(QStringLiteral("Brisca model 2")) > 0,
            QStringLiteral("the drop-down offers All and the families"));
    // The drop-down is as tall as the screen and starts at its top, where the window starts too:
    // the picture is the window with the upper part of the list over it.
    if (!screenshot(AWindow, AShots + QStringLiteral("/family-filter.png")))
        return 1;
    if (!xdotool({QStringLiteral("key"), QStringLiteral("Escape")}) ||
        !d.check(waitFor([popup]() { return !popup->isVisible(); }, 3000),
                 QStringLiteral("Escape closes the drop-down")))
        return 1;
    d.check(family->currentIndex() == 0, QStringLiteral("closing the drop-down keeps All"));

    // 4. Filters with real input: version "3.0" and Apply, then a double-click on a Brisca row
    //    picks its family.
    auto* version = d.child<QLineEdit>("FilterLineEdit");
    if (!click(version) || !typeText(QStringLiteral("3.0")) ||
        !d.check(waitFor([version]() { return version->text() == QLatin1String("3.0"); }, 3000),
                 QStringLiteral("typed version filter: ") + version->text()))
        return 1;
    TDeviceItem* archive = d.row(QStringLiteral("127.0.0.18"));
    TDeviceItem* boiler = d.row(QStringLiteral("127.0.0.10"));
    if (!d.check(archive && boiler, QStringLiteral("rows of 127.0.0.18 and 127.0.0.10")))
        return 1;
    if (!click(d.child<QPushButton>("ApplyFilterPushButton")) ||
        !d.check(waitFor([archive]() { return archive->isHidden(); }, 3000),
                 QStringLiteral("Apply hides the device already on 3.1.0")))
        return 1;
    d.tree()->scrollToItem(boiler);
    const QRect rect = d.tree()->visualItemRect(boiler);
    if (!clickAt(d.tree()->viewport()->mapToGlobal(QPoint(rect.left() + 200, rect.center().y())), 2) ||
        !d.check(waitFor([family]() { return family->currentText() == QLatin1String("Brisca model 2"); }, 3000),
                 QStringLiteral("double-click picks the family: ") + family->currentText()))
        return 1;
    const QString filtered = QStringLiteral("Loading devices... 15 supported device(s) from all 17 loaded, 9 "
                                            "device(s) filtered and displayed");
    d.check(waitFor([&]() { return d.status() == filtered; }, 3000), QStringLiteral("filtered status: ") + d.status());
    std::printf("after load and filter: %s\n", qPrintable(d.status()));
    d.printRows();
    if (!screenshot(AWindow, AShots + QStringLiteral("/device-list.png")))
        return 1;

    // 5. The mixed run: the image as "Open..." would set it, the version typed, Start clicked.
    const QString image = d.writeImage(QStringLiteral("brisca_3.1.0.zlm"), "3.1.0", 64 * 1024);
    d.child<QLineEdit>("FwFileLineEdit")->setText(image);
    auto* fwVersion = d.child<QLineEdit>("FwVerLineEdit");
    if (!click(fwVersion) || !typeText(QStringLiteral("3.1.0")) ||
        !d.check(waitFor([fwVersion]() { return fwVersion->text() == QLatin1String("3.1.0"); }, 3000),
                 QStringLiteral("typed firmware version: ") + fwVersion->text()))
        return 1;
    auto* start = d.child<QPushButton>("StartPushButton");
    if (!d.check(start->isEnabled(), QStringLiteral("Start Process is enabled")) || !click(start) ||
        !d.check(waitFor([&]() { return d.status().startsWith(QLatin1String("Processing 9 device(s)")); }, 3000),
                 QStringLiteral("the run started: ") + d.status()))
        return 1;
    const int runTimeoutMs = 60000 + 150000 / ADivisor;
    // Mid-run, while the healthy devices flash (their step 3): the failed uploads are red already.
    TDeviceItem* healthy = d.row(QStringLiteral("127.0.0.10"));
    if (!d.check(waitFor(
                     [healthy]() {
                         return healthy->text(5) == QLatin1String("Flash Firmware (3/4)") &&
                                healthy->text(6) == QLatin1String("Flashing...");
                     },
                     runTimeoutMs),
                 QStringLiteral("a healthy device flashes: ") + healthy->text(5) + QStringLiteral(" ") +
                     healthy->text(6)) ||
        !screenshot(AWindow, AShots + QStringLiteral("/run-in-progress.png")))
        return 1;
    std::printf("during the run: %s\n", qPrintable(d.status()));
    d.printRows();
    const QString finished = QStringLiteral("Processing 9 device(s)... finished, failed 6 device(s)");
    if (!d.check(waitFor([&]() { return d.status().contains(QLatin1String("finished")); }, runTimeoutMs),
                 QStringLiteral("no summary: ") + d.status()))
        return 1;
    d.check(d.status() == finished, QStringLiteral("summary: ") + d.status());
    std::printf("after the run: %s\n", qPrintable(d.status()));
    d.printRows();

    struct Expected
    {
        const char* address;
        TDeviceItemCtx::TStatus status;
        const char* text; // column 6 starts with it
    };
    const Expected table[] = {
        {"127.0.0.10", TDeviceItemCtx::stVerified, "Successful"},
        {"127.0.0.11", TDeviceItemCtx::stVerified, "Successful"},
        {"127.0.0.12", TDeviceItemCtx::stUploadFailed, "Failed - "},
        {"127.0.0.13", TDeviceItemCtx::stUploadFailed, "Failed - "},
        {"127.0.0.14", TDeviceItemCtx::stUploadFailed, "Failed - "},
        {"127.0.0.15", TDeviceItemCtx::stVerifyFailed, "Failed - bad firmware version"},
        {"127.0.0.16", TDeviceItemCtx::stVerifyFailed, "Failed - "},
        {"127.0.0.17", TDeviceItemCtx::stVerified, "Successful"},
        {"127.0.0.19", TDeviceItemCtx::stUploadFailed, "Failed - Operation canceled"},
    };
    for (const Expected& e : table) {
        const TDeviceItem* item = d.row(QLatin1String(e.address));
        const QColor colour = QColor(QLatin1String(e.status == TDeviceItemCtx::stVerified ? "green" : "red"));
        d.check(item && item->ctx->status() == e.status && item->text(6).startsWith(QLatin1String(e.text)) &&
                    item->foreground(1).color() == colour,
                QLatin1String(e.address) + QStringLiteral(": ") + (item ? item->text(6) : QStringLiteral("no row")));
    }
    d.check(archive->ctx->status() == TDeviceItemCtx::stFound, QStringLiteral("the hidden device was left alone"));
    if (!screenshot(AWindow, AShots + QStringLiteral("/mixed-run.png")))
        return 1;

    // 6. The About box, from the Help menu; its OK button closes it.
    auto* help = AWindow->findChild<QMenu*>(QStringLiteral("menuHelp"));
    auto* aboutAction = AWindow->findChild<QAction*>(QStringLiteral("actionAbout"));
    QMenuBar* bar = AWindow->menuBar();
    if (!d.check(help && aboutAction, QStringLiteral("the Help menu and its About entry")) ||
        !clickAt(bar->mapToGlobal(bar->actionGeometry(help->menuAction()).center())) ||
        !d.check(waitFor([help]() { return help->isVisible(); }, 3000), QStringLiteral("the Help menu opens")))
        return 1;
    bool aboutShown = false;
    const bool aboutClosed = withModalBox(
        [&]() { return clickAt(help->mapToGlobal(help->actionGeometry(aboutAction).center())); },
        [&](QMessageBox* box) {
            aboutShown = d.check(box->windowTitle() == QLatin1String("About") &&
                                     box->text().startsWith(QLatin1String("<b>Zlm-Zevuroda 1.1.4</b><br>Build: ")),
                                 QStringLiteral("About box: ") + box->windowTitle() + QLatin1Char(' ') + box->text());
            screenshot(box, box->frameGeometry(), AShots + QStringLiteral("/about.png"));
            QAbstractButton* ok = box->buttons().value(0);
            if (!ok || !click(ok))
                box->reject();
        },
        10000);
    d.check(aboutShown && aboutClosed, QStringLiteral("the About box opened and closed"));
    if (d.failures() == 0)
        std::printf("e2e: every check passed\n");
    else
        std::printf("e2e: %d check(s) failed\n", d.failures());
    return d.failures() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    // A settings home of its own, as on an operator's first start, set before Qt reads it.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zlm-e2e-XXXXXX"));
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    // Progress lines show up at once, even if the run breaks off.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Drives a mixed run in the real window on $DISPLAY."));
    parser.addHelpOption();
    const QCommandLineOption list(QStringLiteral("list"), QStringLiteral("Device list file."), QStringLiteral("FILE"));
    const QCommandLineOption shots(QStringLiteral("shots"), QStringLiteral("Directory for the screenshots."),
                                   QStringLiteral("DIR"));
    const QCommandLineOption divisor(QStringLiteral("divisor"),
                                     QStringLiteral("Time divisor of the fixed waits (1: the shipped waits)."),
                                     QStringLiteral("D"), QStringLiteral("20"));
    parser.addOptions({list, shots, divisor});
    parser.process(application);
    if (!parser.isSet(list) || !parser.isSet(shots))
        parser.showHelp(2);
    const int divisorValue = qMax(1, parser.value(divisor).toInt());
    TTimeScale::setDivisor(divisorValue);
    std::printf("time divisor %d (%s)\n", divisorValue, divisorValue == 1 ? "the shipped waits" : "shortened waits");

    TGlobalData globalData;
    int result = 0;
    {
        TMainWindow window;
        // Wider than the first-start size, so that the failure texts fit in the screenshots; at the
        // top of the screen, where the family drop-down starts.
        window.setGeometry(8, 0, 1264, 560);
        window.show();
        result = drive(&window, QFileInfo(parser.value(list)).absoluteFilePath(),
                       QDir(parser.value(shots)).absolutePath(), home.path(), divisorValue);
    }
    std::fflush(stdout);
    return result;
}
