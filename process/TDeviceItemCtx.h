#pragma once

#include "TIoXml2.h"
#include "TUdpsDevice.h"

#include <QColor>
#include <QObject>
#include <QString>

class QTreeWidgetItem;

// Runs one device's process in its row: search, upload, flash or save, verification.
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
    static constexpr int searchPassLimit = 2;
    static constexpr int verifyPassLimit = 10;

    explicit TDeviceItemCtx(QTreeWidgetItem* item);
    ~TDeviceItemCtx() override;

    TStatus status() const { return m_status; }
    static bool isFinal(TStatus AStatus);

    void startUpload();

    zlmapi::TIoXml2* xml = nullptr;
    zlmapi::TUdpsDevice* device = nullptr;
    QString userName;
    QString password;
    bool readSetupXml = false;
    QColor currentColor;
    QColor normalColor;
    int passCount = 0;
    int passLimit = 0;
    QTreeWidgetItem* item = nullptr;

    // XML client events.
    void OnOpen(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnSessionStart(zlmapi::TSdkSimpleEventArgs* AArgs);
    void OnConnect(zlmapi::TIoXml2::TConnectEventArgs* AArgs);
    void OnDone(zlmapi::TIoXml2::TDoneEventArgs* AArgs);
    void OnError(zlmapi::TSdkErrorEventArgs* AArgs);

signals:
    void itemHideChanged(QTreeWidgetItem* fItem, bool hidden);

public slots:
    void setStatus(TDeviceItemCtx::TStatus AStatus);

private slots:
    void responseFinished();
    void uploadProgress(qint64 bytesSent, qint64 bytesTotal);
    void preVerifyTimer();
    void verifyTimer();
    void getValuesXmlTimer();

private:
    void enterStatus(TStatus AStatus, bool AAlwaysNotify = false);
    void setProcessState(const QString& AText);
    void failUpload(const QString& AReason);
    void removeRowLater();

    TStatus m_status = stIdle;
};
