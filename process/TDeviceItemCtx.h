#pragma once

#include "TDeviceRow.h"
#include "TIoXml2.h"
#include "TRunRecord.h"
#include "TUdpsDevice.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkReply;
class QTimer;
class QTreeWidgetItem;
class TUploadScheduler;

// Runs one device's process and shows it through its row: search, upload, flash or save,
// verification. Plain Qt Core and Network: the window's tree and the command line both drive it.
class TDeviceItemCtx : public QObject
{
    Q_OBJECT

public:
    enum TStatus {
        stIdle = 0,
        stSearching = 1,
        stFound = 2,
        stSearchFailed = 3,
        stUploading = 4,
        stUploaded = 5,
        stUploadFailed = 6,
        stFlashing = 7,
        stVerifying = 8,
        stVerified = 9,
        stVerifyFailed = 10
    };
    Q_ENUM(TStatus)

    // The fixed waits of a device's process, before any test scaling.
    static constexpr int firstReadDelayMs = 1000;
    static constexpr int passDelayMs = 10000;
    static constexpr int preVerifyDelayMs = 2000;
    static constexpr int flashDelayMs = 18000;
    static constexpr int saveDelayMs = 2000;
    static constexpr int uploadFinishTimeoutMs = 30000;
    // An upload whose body stops moving fails after the watchdog's time as well.
    static constexpr int uploadStallTimeoutMs = uploadFinishTimeoutMs;
    static constexpr int searchPassLimit = 2;
    static constexpr int verifyPassLimit = 10;

    // What a run sends and expects, taken once at Start: changing the window's fields
    // later cannot change a run already under way.
    struct TRunInputs
    {
        QString fileName;
        QString version;
        bool setup = false;
        QString uploadUrl;
        // Of the file as it was at Start, for the run report; empty when not worked out.
        QString sha256;

        static TRunInputs fromGlobalData();
    };

    explicit TDeviceItemCtx(TDeviceRow* ARow);
    ~TDeviceItemCtx() override;

    TStatus status() const { return m_status; }
    static bool isFinal(TStatus AStatus);
    // Uploading (also waiting for a slot), flashing or verifying.
    static bool isRunStatus(TStatus AStatus);
    // "uploading", "verifyFailed", ...: the status as reports and journals name it.
    static QString statusName(TStatus AStatus);
    // Neither settled nor idle: a search or a run is still going on.
    bool isBusy() const { return m_status != stIdle && !isFinal(m_status); }
    bool isWaitingForSlot() const { return m_waitingForSlot; }
    const TRunInputs& runInputs() const { return m_run; }
    const TRunRecord& runRecord() const { return m_record; }
    // The row's two texts as the controller last wrote them ("Actual Process", "Process State").
    QString processStep() const;
    QString processState() const { return m_state; }

    // Starts steps 2 to 4 with the window's current inputs, or with the given ones. False, and
    // nothing changes, while this controller is still busy: a row keeps the run it has.
    bool startUpload();
    bool startUpload(const TRunInputs& AInputs);
    // A resumed run's device that may have taken the image already: it is read back first, and
    // only uploaded to when it does not show the expected version. False while busy.
    bool startReadBack(const TRunInputs& AInputs);
    // Leaves the device out of the run it was chosen for (a canary failed, too many failures): a
    // device still waiting for its upload leaves the queue. The row stays ticked and says why.
    void markNotStarted(const QString& AReason);
    // Shows how an earlier, interrupted run left the device, for a resumed run's record.
    void restoreOutcome(TStatus AStatus, const QString& AProcessState, const QString& AVersionAfter);
    // Ends a run still under way at once (the program closes): the upload in flight is aborted,
    // pending steps are dropped and the row shows why it was not verified.
    void abortRun(const QString& AReason);

    zlmapi::TIoXml2* xml = nullptr;
    zlmapi::TUdpsDevice* device = nullptr;
    QString userName;
    QString password;
    bool readSetupXml = false;
    TDeviceRow::TColour currentColor = TDeviceRow::TColour::Normal;
    int passCount = 0;
    int passLimit = 0;
    // The row that shows this device, and the tree row behind it (null outside the window).
    TDeviceRow* row = nullptr;
    QTreeWidgetItem* item = nullptr;

    // XML client events.
    void OnOpen(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnSessionStart(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnConnect(zlmapi::TIoXml2::TConnectEventArgs* AArgs);
    void OnDone(zlmapi::TIoXml2::TDoneEventArgs* AArgs);
    void OnError(zlmapi::TSdkErrorEventArgs* AArgs);

signals:
    void itemHideChanged(QTreeWidgetItem* fItem, bool hidden);
    // Whenever the window's status signal goes out for this device; its texts may follow
    // within the same call.
    void statusEntered(TDeviceItemCtx::TStatus AStatus);
    // The upload is about to go out: whatever must know it before the device does hears it here.
    void uploadStarting();

public slots:
    void setStatus(TDeviceItemCtx::TStatus AStatus);

private slots:
    void responseFinished();
    void uploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void beginFlashWait();
    void beginVerification();
    void readValues();

private:
    friend class TUploadScheduler;
    // Sends the upload; the scheduler calls it when this device's turn has come.
    void beginUpload();
    void beginRecord(const TRunInputs& AInputs);
    void beginRun(const TRunInputs& AInputs);
    void uploadStalled();
    void enterStatus(TStatus AStatus, bool AAlwaysNotify = false);
    void setProcessState(const QString& AText);
    void failUpload(const QString& AReason);
    void endUpload();
    void dropReply();
    void removeRowLater();

    TStatus m_status = stIdle;
    TRunInputs m_run;
    TRunRecord m_record;
    QString m_state;
    bool m_waitingForSlot = false;
    bool m_readBack = false;
    QPointer<QNetworkReply> m_reply;
    QTimer* m_stallTimer = nullptr;
    qint64 m_bytesSent = -1;
};
