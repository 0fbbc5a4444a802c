#include "TDeviceItemCtx.h"

#include "TDeviceRecord.h"
#include "TGlobalData.h"
#include "TReplyTimeout.h"
#include "TStepQueue.h"
#include "TTimeScale.h"
#include "TUploadScheduler.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

QString processText(TDeviceItemCtx::TStatus AStatus, bool ASetup)
{
    switch (AStatus) {
    case TDeviceItemCtx::stIdle:
    case TDeviceItemCtx::stSearching:
    case TDeviceItemCtx::stFound:
    case TDeviceItemCtx::stSearchFailed:
        return QStringLiteral("Device Search (1/4)");
    case TDeviceItemCtx::stUploading:
    case TDeviceItemCtx::stUploaded:
    case TDeviceItemCtx::stUploadFailed:
        return ASetup ? QStringLiteral("Upload Setup (2/4)") : QStringLiteral("Upload Firmware (2/4)");
    case TDeviceItemCtx::stFlashing:
        return ASetup ? QStringLiteral("Save Setup (3/4)") : QStringLiteral("Flash Firmware (3/4)");
    case TDeviceItemCtx::stVerifying:
    case TDeviceItemCtx::stVerified:
    case TDeviceItemCtx::stVerifyFailed:
        return QStringLiteral("Verification (4/4)");
    }
    return QString();
}

// The device's own version text ends at its first "_" (1.2.3_b45 is 1.2.3).
std::string versionCore(const std::string& AVersion)
{
    return AVersion.substr(0, AVersion.find('_'));
}

// A name that would break the part's Content-Disposition header is never sent.
bool isSafeHeaderFileName(const QString& AName)
{
    for (const QChar c : AName) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Ample for a device's answer page; more waits in the socket until this is skipped.
constexpr qint64 uploadAnswerBufferBytes = 64 * 1024;

} // namespace

TDeviceItemCtx::TDeviceItemCtx(TDeviceRow* ARow) : QObject(nullptr), row(ARow), item(ARow->treeItem())
{
    device = new zlmapi::TUdpsDevice();
    xml = new zlmapi::TIoXml2(this);
    using zlmapi::EventHandler;
    xml->OnOpen = new EventHandler<TDeviceItemCtx, zlmapi::TSdkSimpleEventArgs>(this, &TDeviceItemCtx::OnOpen);
    xml->OnSessionStart =
        new EventHandler<TDeviceItemCtx, zlmapi::TSdkSimpleEventArgs>(this, &TDeviceItemCtx::OnSessionStart);
    xml->OnConnect =
        new EventHandler<TDeviceItemCtx, zlmapi::TIoXml2::TConnectEventArgs>(this, &TDeviceItemCtx::OnConnect);
    xml->OnDone = new EventHandler<TDeviceItemCtx, zlmapi::TIoXml2::TDoneEventArgs>(this, &TDeviceItemCtx::OnDone);
    xml->OnError = new EventHandler<TDeviceItemCtx, zlmapi::TSdkErrorEventArgs>(this, &TDeviceItemCtx::OnError);
}

TDeviceItemCtx::~TDeviceItemCtx()
{
    // A row that goes mid-run takes its upload with it: nothing keeps sending to the device.
    dropReply();
    if (TUploadScheduler* scheduler = TUploadScheduler::instance()) {
        scheduler->withdraw(this);
        if (isRunStatus(m_status))
            scheduler->workingChanged(-1);
    }
    delete device;
    delete xml;
}

TDeviceItemCtx::TRunInputs TDeviceItemCtx::TRunInputs::fromGlobalData()
{
    TGlobalData* globalData = TGlobalData::instance();
    TRunInputs inputs;
    inputs.fileName = globalData->firmwareFilename();
    inputs.version = globalData->firmwareVersion();
    inputs.setup = globalData->firmwareIsSetup();
    if (!inputs.setup)
        inputs.uploadUrl = globalData->upgradePostUrl();
    // Read once per run, in pieces; an unreadable file fails each device when its turn comes.
    QFile file(inputs.fileName);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (file.open(QIODevice::ReadOnly) && hash.addData(&file))
        inputs.sha256 = QString::fromLatin1(hash.result().toHex());
    return inputs;
}

bool TDeviceItemCtx::isFinal(TStatus AStatus)
{
    return AStatus == stFound || AStatus == stSearchFailed || AStatus == stUploadFailed || AStatus == stVerified ||
           AStatus == stVerifyFailed;
}

QString TDeviceItemCtx::statusName(TDeviceItemCtx::TStatus AStatus)
{
    QString key = QString::fromLatin1(QMetaEnum::fromType<TDeviceItemCtx::TStatus>().valueToKey(AStatus));
    key.remove(0, 2);
    if (!key.isEmpty())
        key[0] = key.at(0).toLower();
    return key;
}

bool TDeviceItemCtx::isRunStatus(TStatus AStatus)
{
    return AStatus == stUploading || AStatus == stUploaded || AStatus == stFlashing || AStatus == stVerifying;
}

void TDeviceItemCtx::setStatus(TDeviceItemCtx::TStatus AStatus)
{
    enterStatus(AStatus);
}

void TDeviceItemCtx::enterStatus(TStatus AStatus, bool AAlwaysNotify)
{
    const bool changed = AStatus != m_status;
    const bool wasRun = isRunStatus(m_status);
    m_status = AStatus;
    if (wasRun != isRunStatus(AStatus)) {
        if (TUploadScheduler* scheduler = TUploadScheduler::instance())
            scheduler->workingChanged(wasRun ? -1 : 1);
    }
    const QString text = processText(AStatus, m_run.setup);
    if (!text.isNull())
        row->setProcessStep(text);
    if (wasRun && !isRunStatus(AStatus) && m_record.startedAt.isValid())
        m_record.endedAt = QDateTime::currentDateTimeUtc();

    if (AStatus == stSearchFailed || AStatus == stUploadFailed || AStatus == stVerifyFailed)
        currentColor = TDeviceRow::TColour::Red;
    else if (AStatus == stVerified)
        currentColor = TDeviceRow::TColour::Green;
    else
        currentColor = TDeviceRow::TColour::Normal;
    row->setColour(currentColor);

    if (changed || AAlwaysNotify) {
        emit statusEntered(AStatus);
        emit TGlobalData::instance()->statusChanged(item);
    }
}

QString TDeviceItemCtx::processStep() const
{
    return processText(m_status, m_run.setup);
}

void TDeviceItemCtx::setProcessState(const QString& AText)
{
    m_state = AText;
    row->setProcessState(AText);
}

void TDeviceItemCtx::OnOpen(zlmapi::TSdkSimpleEventArgs*)
{
    if (m_status == stSearching)
        passLimit = searchPassLimit;
    else if (m_status == stVerifying)
        passLimit = verifyPassLimit;
    passCount = 1;
    setProcessState(readSetupXml ? QStringLiteral("Checking setup.xml...") : QStringLiteral("Checking values.xml..."));
    TStepQueue::instance()->postAfter(TTimeScale::ms(firstReadDelayMs), this, [this]() { readValues(); });
}

void TDeviceItemCtx::OnSessionStart(zlmapi::TSdkSimpleEventArgs*)
{
    setProcessState(QStringLiteral("Connecting..."));
}

void TDeviceItemCtx::OnConnect(zlmapi::TIoXml2::TConnectEventArgs*)
{
    setProcessState(QStringLiteral("Reading..."));
}

void TDeviceItemCtx::readValues()
{
    // A run aborted between passes has settled; its read cycle ends here.
    if (m_status != stSearching && m_status != stVerifying)
        return;
    if (readSetupXml)
        xml->ReadSetup();
    else
        xml->ReadValues();
}

void TDeviceItemCtx::OnError(zlmapi::TSdkErrorEventArgs* AArgs)
{
    if (!readSetupXml && xml->LastHttpStatus == 404) {
        readSetupXml = true;
        setProcessState(QStringLiteral("Checking setup.xml..."));
        TStepQueue::instance()->postAfter(TTimeScale::ms(firstReadDelayMs), this, [this]() { readValues(); });
        return;
    }
    const int previous = passCount++;
    if (previous < passLimit) {
        setProcessState(QStringLiteral("Waiting for new pass (%1/%2)...").arg(passCount).arg(passLimit));
        TStepQueue::instance()->postAfter(TTimeScale::ms(passDelayMs), this, [this]() { readValues(); });
        return;
    }

    xml->Close();
    if (m_status == stSearching) {
        enterStatus(stSearchFailed, true);
        row->setMark(Qt::Unchecked);
    } else if (m_status == stVerifying) {
        enterStatus(stVerifyFailed, true);
        row->setMark(Qt::Checked);
    }
    setProcessState(QStringLiteral("Failed - ") + QString::fromStdString(AArgs->message));
}

void TDeviceItemCtx::OnDone(zlmapi::TIoXml2::TDoneEventArgs* AArgs)
{
    xml->Close();
    if (m_status == stSearching) {
        TGlobalData* globalData = TGlobalData::instance();
        const int model = AArgs->device->ModelNumber;
        const int index = globalData->deviceIndex(model);
        if (index == 0) {
            removeRowLater();
            return;
        }
        device->name = AArgs->device->Name;
        device->firmwareVersion = versionCore(AArgs->device->FirmwareVersion);
        device->deviceType = model;
        device->modelText = globalData->deviceDescription(index).toUtf8().toStdString();
        const int family = globalData->currentFilter();
        if (family != 0)
            row->setRowHidden(family != model);
        row->applyVersionFilter();
        enterStatus(stFound);
        setProcessState(QStringLiteral("Successful"));
    } else if (m_status == stVerifying) {
        device->firmwareVersion = versionCore(AArgs->device->FirmwareVersion);
        m_record.versionAfter = QString::fromStdString(device->firmwareVersion);
        const QString& expected = m_run.version;
        // Only a setup run may end without a version to check: a firmware run is never green
        // unless the device came back with the version it was sent.
        const bool accepted = (m_run.setup && expected.isEmpty()) ||
                              (!expected.isEmpty() && QString::fromStdString(device->firmwareVersion) == expected);
        if (m_readBack && !accepted) {
            // It does not have the image: the run goes on as for any device.
            m_record.versionAfter.clear();
            beginRun(m_run);
            return;
        }
        m_readBack = false;
        // The outcome's text first: whoever hears of the final status (a run starting its next
        // devices, its journal) reads the text that goes with it.
        if (!accepted)
            setProcessState(QStringLiteral("Failed - bad firmware version"));
        else if (m_run.setup)
            setProcessState(
                QStringLiteral("Successful (warning: only FW version can be verified, not all configuration)"));
        else
            setProcessState(QStringLiteral("Successful"));
        enterStatus(accepted ? stVerified : stVerifyFailed);
        row->setMark(accepted ? Qt::Unchecked : Qt::Checked);
    }
}

// The client is still inside its dispatch here: the row, this controller and the client go
// only after it has returned (the row sees to that).
void TDeviceItemCtx::removeRowLater()
{
    row->removeLater();
}

void TDeviceItemCtx::beginFlashWait()
{
    if (m_status != stUploaded)
        return;
    enterStatus(stFlashing);
    const bool setup = m_run.setup;
    setProcessState(setup ? QStringLiteral("Saving...") : QStringLiteral("Flashing..."));
    TStepQueue::instance()->postAfter(TTimeScale::ms(setup ? saveDelayMs : flashDelayMs), this,
                                      [this]() { beginVerification(); });
}

void TDeviceItemCtx::beginVerification()
{
    if (m_status != stFlashing)
        return;
    enterStatus(stVerifying);
    xml->Open();
}

void TDeviceItemCtx::failUpload(const QString& AReason)
{
    enterStatus(stUploadFailed);
    setProcessState(QStringLiteral("Failed - ") + AReason);
}

bool TDeviceItemCtx::startUpload()
{
    return startUpload(TRunInputs::fromGlobalData());
}

bool TDeviceItemCtx::startUpload(const TRunInputs& AInputs)
{
    if (isBusy())
        return false;
    beginRecord(AInputs);
    beginRun(AInputs);
    return true;
}

void TDeviceItemCtx::beginRecord(const TRunInputs& AInputs)
{
    m_run = AInputs;
    m_record = TRunRecord();
    m_record.versionBefore = QString::fromStdString(device->firmwareVersion);
    m_record.startedAt = QDateTime::currentDateTimeUtc();
    m_record.imageSha256 = AInputs.sha256;
}

void TDeviceItemCtx::beginRun(const TRunInputs& AInputs)
{
    m_run = AInputs;
    m_readBack = false;
    enterStatus(stUploading);
    // A firmware run needs a version to verify against, or a device that never took the
    // image would pass.
    if (!m_run.setup && m_run.version.isEmpty()) {
        failUpload(QStringLiteral("No firmware version given to verify against"));
        return;
    }
    TUploadScheduler* scheduler = TUploadScheduler::instance();
    if (!scheduler) {
        beginUpload();
        return;
    }
    m_waitingForSlot = true;
    setProcessState(QStringLiteral("Waiting for a free upload slot..."));
    scheduler->request(this);
}

bool TDeviceItemCtx::startReadBack(const TRunInputs& AInputs)
{
    if (isBusy())
        return false;
    beginRecord(AInputs);
    m_readBack = true;
    readSetupXml = false;
    enterStatus(stVerifying);
    xml->Open();
    return true;
}

void TDeviceItemCtx::markNotStarted(const QString& AReason)
{
    if (isRunStatus(m_status) && !m_waitingForSlot)
        return;
    if (m_waitingForSlot) {
        if (TUploadScheduler* scheduler = TUploadScheduler::instance())
            scheduler->withdraw(this);
        m_waitingForSlot = false;
    }
    m_record = TRunRecord();
    m_record.versionBefore = QString::fromStdString(device->firmwareVersion);
    m_record.notStarted = true;
    m_record.imageSha256 = m_run.sha256;
    enterStatus(stFound, true);
    row->setMark(Qt::Checked);
    setProcessState(AReason);
}

void TDeviceItemCtx::restoreOutcome(TStatus AStatus, const QString& AProcessState, const QString& AVersionAfter)
{
    m_record = TRunRecord();
    m_record.versionAfter = AVersionAfter;
    m_record.imageSha256 = m_run.sha256;
    enterStatus(AStatus, true);
    row->setMark(AStatus == stVerified ? Qt::Unchecked : Qt::Checked);
    setProcessState(AProcessState);
}

void TDeviceItemCtx::beginUpload()
{
    m_waitingForSlot = false;
    if (m_status != stUploading)
        return endUpload();
    const QString& fileName = m_run.fileName;
    const QString host = QString::fromStdString(device->address);

    // Opened only now, when this device's turn has come: a run holds at most one image file
    // per upload in flight. An empty or partial body must never reach a device.
    auto file = std::make_unique<QFile>(fileName);
    if (!file->open(QIODevice::ReadOnly)) {
        failUpload(QStringLiteral("Cannot open ") + fileName + QStringLiteral(": ") + file->errorString());
        return endUpload();
    }

    QUrl url;
    QNetworkRequest request;
    std::unique_ptr<QHttpMultiPart> multiPart;
    if (m_run.setup) {
        url = QUrl(QStringLiteral("http://hostname/setup.xml"));
        url.setHost(host);
        // The device's own web port, as listed or found, not always 80.
        url.setPort(device->httpPort);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml"));
    } else {
        const QString bareName = QFileInfo(fileName).fileName();
        if (!isSafeHeaderFileName(bareName)) {
            failUpload(QStringLiteral("File name cannot be sent to a device: ") + bareName);
            return endUpload();
        }
        multiPart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
        QHttpPart part;
        const QByteArray disposition =
            QByteArrayLiteral("form-data; name=\"filename\"; filename=\"") + bareName.toUtf8() + '"';
        part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
        part.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
        part.setBodyDevice(file.get());
        file.release()->setParent(multiPart.get());
        multiPart->append(part);
        url = QUrl(m_run.uploadUrl);
        url.setHost(host);
        // A catalogue URL without a port means the device's own web port.
        if (url.port() == -1)
            url.setPort(device->httpPort);
    }
    request.setUrl(url);
    // An upload goes to the device it was meant for or fails: a redirect is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!userName.isEmpty() || !password.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"),
                             QByteArrayLiteral("Basic ") +
                                 (userName + QLatin1Char(':') + password).toLocal8Bit().toBase64());

    emit uploadStarting();
    QNetworkAccessManager* manager = TGlobalData::instance()->networkManager();
    QNetworkReply* reply = m_run.setup ? manager->post(request, file.get()) : manager->post(request, multiPart.get());
    m_reply = reply;
    m_record.uploadBegun = true;
    connect(reply, &QNetworkReply::finished, this, &TDeviceItemCtx::responseFinished);
    connect(reply, &QNetworkReply::uploadProgress, this, &TDeviceItemCtx::uploadProgress);
    // Nobody reads the device's answer; without this a reply that never ends would pile up
    // in memory until the watchdog. Skipping alone is not enough, see uploadProgress().
    connect(reply, &QIODevice::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    if (m_run.setup)
        file.release()->setParent(reply);
    else
        multiPart.release()->setParent(reply);
    // The answer watchdog starts only once the whole body is out; until then this one ends an
    // upload that stops moving (a device that stops reading, a connection never accepted).
    m_bytesSent = -1;
    m_stallTimer = new QTimer(reply);
    m_stallTimer->setSingleShot(true);
    connect(m_stallTimer, &QTimer::timeout, this, &TDeviceItemCtx::uploadStalled);
    m_stallTimer->start(TTimeScale::ms(uploadStallTimeoutMs));
    setProcessState(QStringLiteral("Connecting..."));
}

void TDeviceItemCtx::uploadStalled()
{
    if (!m_reply)
        return;
    dropReply();
    failUpload(QStringLiteral("Upload stalled: no progress for 30s"));
    endUpload();
}

// The slot of this device's upload goes to the next one waiting.
void TDeviceItemCtx::endUpload()
{
    m_waitingForSlot = false;
    if (TUploadScheduler* scheduler = TUploadScheduler::instance())
        scheduler->finished(this);
}

// Ends the reply without a word back to this controller; it and its body go with it.
void TDeviceItemCtx::dropReply()
{
    m_stallTimer = nullptr;
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void TDeviceItemCtx::abortRun(const QString& AReason)
{
    if (!isRunStatus(m_status))
        return;
    // Pending steps find the row settled and do nothing (see the timers' own checks).
    xml->Close();
    if (m_status == stUploading) {
        const bool sent = !m_waitingForSlot;
        m_record.notStarted = !sent;
        dropReply();
        if (TUploadScheduler* scheduler = TUploadScheduler::instance())
            scheduler->withdraw(this);
        m_waitingForSlot = false;
        failUpload((sent ? QStringLiteral("Upload aborted: ") : QStringLiteral("Not uploaded: ")) + AReason);
        return;
    }
    enterStatus(stVerifyFailed, true);
    row->setMark(Qt::Checked);
    setProcessState(QStringLiteral("Failed - Not verified: ") + AReason);
}

void TDeviceItemCtx::uploadProgress(qint64 bytesSent, qint64 bytesTotal)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    // The network thread reads an answer as fast as the device sends it and queues it for this
    // thread, which may be busy: an endless answer at loopback speed piles up hundreds of
    // megabytes before the first readyRead. A read buffer limit makes that thread wait for this
    // one. It only reaches the network thread once the request runs there, as it does by now.
    if (reply->readBufferSize() != uploadAnswerBufferBytes)
        reply->setReadBufferSize(uploadAnswerBufferBytes);
    // The network layer may close with a (0, 0) notice; the record keeps what went out.
    m_record.bytesSent = std::max(m_record.bytesSent, bytesSent);
    if (m_stallTimer && bytesSent != m_bytesSent) {
        m_bytesSent = bytesSent;
        if (bytesSent == bytesTotal)
            m_stallTimer->stop();
        else
            m_stallTimer->start();
    }
    if (bytesSent == bytesTotal) {
        setProcessState(QString::asprintf("%.1f kB (waiting 30s for finish HTTP session)", double(bytesTotal) / 1024));
        // One watchdog per reply, however often the last notice repeats.
        if (!reply->findChild<TReplyTimeout*>(QString(), Qt::FindDirectChildrenOnly))
            new TReplyTimeout(reply, TTimeScale::ms(uploadFinishTimeoutMs));
    } else {
        setProcessState(QString::asprintf("%.1f kB / %.1f kB", double(bytesSent) / 1024, double(bytesTotal) / 1024));
    }
}

void TDeviceItemCtx::responseFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (reply == m_reply) {
        m_reply = nullptr;
        m_stallTimer = nullptr;
    }
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError) {
        failUpload(reply->errorString());
    } else if (httpStatus >= 300 && httpStatus < 400) {
        // The HTTP layer sees an unfollowed redirect as a complete answer; the device has no image.
        failUpload(QStringLiteral("HTTP %1 %2: redirect not followed")
                       .arg(httpStatus)
                       .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    } else {
        enterStatus(stUploaded);
        setProcessState(QStringLiteral("Successful"));
        TStepQueue::instance()->postAfter(TTimeScale::ms(preVerifyDelayMs), this, [this]() { beginFlashWait(); });
    }
    reply->deleteLater();
    endUpload();
}
