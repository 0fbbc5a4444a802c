#pragma once

#include "TDeviceItemCtx.h"
#include "TFirmwareStorage.h"
#include "TRollout.h"

#include <QHash>
#include <QMainWindow>
#include <QModelIndex>
#include <QPointer>

#include <memory>

namespace Ui {
class TMainWindow;
}

namespace zlmapi {
class TUdps;
class TSdkSimpleEventArgs;
class TSdkErrorEventArgs;
} // namespace zlmapi

class QProgressBar;
class QTimer;
class QTreeWidgetItem;
class TRunJournal;
class TDeviceTreeWidget;
class TUploadScheduler;
class TNetworkPump;
struct event_base;

class TMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    TMainWindow();
    ~TMainWindow() override;

    QString baseTitle() const { return m_baseTitle; }
    event_base* eventBase() const;
    zlmapi::TUdps* udps() const { return m_udps; }
    TFirmwareStorage* firmwareStorage() { return &m_firmwareStorage; }
    TDeviceTreeWidget* deviceTree() const;
    TUploadScheduler* uploadScheduler() const { return m_scheduler.get(); }
    // True while any device is still uploading, flashing or verifying: the run's inputs and
    // the list stay as they were at Start until then.
    bool runLocked() const;

    // Reads a device list file into the tree (the tree is not cleared here).
    void loadList(const QString& AFilename);
    // Writes the visible, ticked rows; the old file stays untouched unless the whole list was written.
    bool saveList(const QString& AFilename);
    // The report of the last run, one row per device it started (CSV, or JSON for ".json").
    bool saveRunReport(const QString& AFilename);

    // When the last run did not end (the program was killed), asks whether to resume it.
    void offerResume();
    // Goes on with the interrupted run of this journal: its devices are read, then each goes on
    // as the journal left it. False, with a message box, when it cannot be resumed.
    bool resumeRun(const QString& AJournal);
    // The run under way or last ended; null before the first Start.
    TRollout* rollout() const { return m_rollout; }
    // Every run journal entry of a row's device, in a read-only view.
    void showHistory(const TDeviceItemCtx* ACtx);

    // UDP search events.
    void OnSearchStart(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnSearchDone(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnError(zlmapi::TSdkErrorEventArgs* AArgs);

private slots:
    void statusChanged(QTreeWidgetItem* AItem);
    void busyChanged(bool busy);
    void listFilenameEdit(QString AValue);
    void on_ClearFilterPushButton_clicked();
    void on_ApplyFilterPushButton_clicked();
    void on_UdpSearchPushButton_clicked();
    void on_FilterComboBox_currentIndexChanged(int index);
    void on_OpenListPushButton_clicked();
    void on_DownloadFwPushButton_clicked();
    void on_StartPushButton_clicked();
    void on_FwFileLineEdit_textChanged(QString);
    void on_OpenFwPushButton_clicked();
    void on_OpenFwDirPushButton_clicked();
    void on_LoadListRadioButton_toggled(bool checked);
    void on_ReloadListPushButton_clicked();
    void on_DownloadFwRadioButton_toggled(bool checked);
    void on_EditListPushButton_clicked();
    void on_actionAbout_triggered();
    void on_actionOpen_triggered();
    void on_actionDataDir_triggered();
    void on_actionDebugGlobalData_triggered();
    void on_actionCurrentDeviceItem_triggered();
    void on_DeviceTreeWidget_doubleClicked(QModelIndex index);
    void on_actionSaveAs_triggered();
    void on_UploadsAtOnceSpinBox_valueChanged(int AValue);
    void on_actionSaveRunReport_triggered();
    void on_actionCheckDevices_triggered();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void settleIfDone();
    void updateStartButton();
    void updateDownloadButton();
    void updateClearListButton();
    void updateListButtons();
    void updateSearchButton();
    void updateRunLock();
    QString startBlocker() const;
    void showRunProgress();
    void noteSettled(const TDeviceItemCtx* ACtx);
    void applyFilter();
    unsigned hiddenRowCount() const;
    void composeStatusLine(unsigned AHidden);
    void showDownloadError(const QString& AMessage);
    void startRun(const QList<TDeviceItemCtx*>& ADevices, const TDeviceItemCtx::TRunInputs& AInputs,
                  TRollout::TOptions AOptions, const QHash<TDeviceItemCtx*, TRollout::TResume>& AResume,
                  std::unique_ptr<TRunJournal> AJournal);
    void startResumedRun();
    void deviceTreeMenu(const QPoint& APosition);

    std::unique_ptr<Ui::TMainWindow> ui;
    std::unique_ptr<TUploadScheduler> m_scheduler;
    bool m_searchRunning = false;
    // The controllers the last Start started, in list order, for its report.
    QList<QPointer<TDeviceItemCtx>> m_runRows;
    // The same controllers, and whether each has settled, for the progress bar.
    QHash<const TDeviceItemCtx*, bool> m_runSettled;
    int m_runDone = 0;
    int m_runFailed = 0;
    QProgressBar* m_runProgress = nullptr;
    TFirmwareStorage m_firmwareStorage;
    zlmapi::TUdps* m_udps = nullptr;
    QString m_baseTitle;
    unsigned m_processedCount = 0;
    unsigned m_failedSearchCount = 0;
    unsigned m_loadedCount = 0;
    TNetworkPump* m_pump = nullptr;
    std::unique_ptr<TRunJournal> m_journal;
    QPointer<TRollout> m_rollout;
    // A resume waiting for its devices to be read.
    QString m_resumePath;
    QTimer* m_resumeWait = nullptr;
};
