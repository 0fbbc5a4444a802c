#pragma once

#include "TRollout.h"
#include "TRunJournal.h"
#include "TRunPlan.h"
#include "TUpgradeOptions.h"

#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QEventLoop;
class QTimer;
class TCatalogueFamilies;
class TCommandRow;
class TFirmwareStorage;
class TNetworkPump;
class TUploadScheduler;

namespace zlmapi {
class TUdps;
class TSdkSimpleEventArgs;
class TSdkErrorEventArgs;
} // namespace zlmapi

// zlm-upgrade: reads the devices, picks those a run takes, asks, runs them on the run engine and
// reports. Every step ends in an exit code: 0 all succeeded, 1 some failed, 2 bad input, 3 none
// selected.
class TUpgradeCommand : public QObject
{
    Q_OBJECT

public:
    enum TExitCode { exitSuccess = 0, exitFailed = 1, exitBadInput = 2, exitNothingSelected = 3 };

    explicit TUpgradeCommand(const TUpgradeOptions& AOptions);
    ~TUpgradeCommand() override;

    // The whole program: options, the shared state, signals, the run; returns the exit code.
    static int main(int argc, char* argv[]);

    int exec();
    // SIGINT or SIGTERM: a run under way ends now, as when the window is closed mid-run.
    void interrupt();

    // UDP search events.
    void OnSearchDone(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnSearchError(zlmapi::TSdkErrorEventArgs* AArgs);

private:
    struct TNamedDevice
    {
        QString host;
        int port = 0; // 0: any port
    };

    int fail(const QString& AMessage);
    bool addListDevices();
    bool addNamedDevices();
    bool searchDevices();
    TCommandRow* addRow(const QString& AHost, int APort);
    void readDevices();
    bool isNamed(const TCommandRow& ARow) const;
    TRunPlan::TVerdict verdictOf(const TCommandRow& ARow) const;
    bool download();
    int confirm(int ACount);
    static int printHistory(const QString& AAddress);
    void startNetwork();
    bool openJournal(TRunJournal::THeader AHeader, const TDeviceItemCtx::TRunInputs& AInputs);
    int addFailedDevices();
    int resume();
    void runSelected(const TDeviceItemCtx::TRunInputs& AInputs,
                     const QHash<TDeviceItemCtx*, TRollout::TResume>& AResume);
    void writeReport(bool ADryRun);
    int finish();

    void statusEntered(TCommandRow* ARow);
    void printSettled(TCommandRow* ARow);
    void printEvent(TCommandRow* ARow, const QString& AEvent, const QString& AExtra = QString());
    void showStatusLine();
    void clearStatusLine();
    void waitUntil(const std::function<bool()>& ADone);

    TUpgradeOptions m_options;
    std::vector<std::unique_ptr<TCommandRow>> m_rows;
    std::vector<TCommandRow*> m_run;
    std::vector<TNamedDevice> m_named;
    TRunPlan::TChoice m_choice;
    std::unique_ptr<TCatalogueFamilies> m_families;
    std::unique_ptr<TUploadScheduler> m_scheduler;
    std::unique_ptr<TFirmwareStorage> m_storage;
    std::unique_ptr<TRunJournal> m_journal;
    std::unique_ptr<TRollout> m_rollout;
    TNetworkPump* m_pump = nullptr;
    zlmapi::TUdps* m_udps = nullptr;
    QEventLoop* m_loop = nullptr;
    std::function<bool()> m_done;
    QTimer* m_statusTimer = nullptr;
    QElapsedTimer m_elapsed;
    QString m_phase;
    bool m_statusLine = false;
    bool m_statusShown = false;
    bool m_searchDone = false;
    bool m_searchFailed = false;
    bool m_interrupted = false;
};
