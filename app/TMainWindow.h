#pragma once

#include <QMainWindow>

#include <memory>

namespace Ui {
class TMainWindow;
}

class QThread;
class TWorkProcess;
struct event_base;

class TMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    TMainWindow();
    ~TMainWindow() override;

    QString baseTitle() const { return m_baseTitle; }
    event_base* eventBase() const { return m_eventBase; }

public slots:
    // One non-blocking pass of the network loop; the pump asks for it about every millisecond.
    void peekMessage();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void stopPump();

    std::unique_ptr<Ui::TMainWindow> ui;
    QString m_baseTitle;
    TWorkProcess* m_workProcess = nullptr;
    QThread* m_pumpThread = nullptr;
    event_base* m_eventBase = nullptr;
};
