#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TRunScenario.h"
#include "TSimulatorProcess.h"
#include "TTimeScale.h"
#include "TUploadScheduler.h"
#include "TWindowFixture.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <functional>

namespace {

using S = TRunScenario;

const int runTimeoutMs = 30000;

QString address(int AIndex)
{
    return QStringLiteral("127.0.%1.%2").arg(10 + AIndex / 256).arg(AIndex % 256);
}

QJsonObject faulty(const char* AFault, const QJsonObject& AExtra = {})
{
    QJsonObject extra = AExtra;
    extra.insert(QStringLiteral("fault"), QLatin1String(AFault));
    return extra;
}

int simulatorUploads(const TSimulatorProcess& ASimulator, const char* AKey)
{
    return ASimulator.state().value(QStringLiteral("uploads")).toObject().value(QLatin1String(AKey)).toInt(-1);
}

// Files this process holds open under that path.
int openHandles(const QString& APath)
{
    int count = 0;
    const QString target = QFileInfo(APath).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            ++count;
    }
    return count;
}

// Runs AAction on the modal file dialog as soon as it shows.
void onFileDialog(std::function<void(QFileDialog*)> AAction)
{
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, AAction]() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (dialog && dialog->isVisible()) {
                poll->stop();
                poll->deleteLater();
                AAction(dialog);
                return;
            }
        }
    });
    poll->start(10);
}

// A web server that answers every request with a redirect and counts the requests.
class TRedirectingDevice : public QTcpServer
{
public:
    int requests = 0;

    TRedirectingDevice()
    {
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket* socket = nextPendingConnection()) {
                auto* buffer = new QByteArray;
                connect(socket, &QObject::destroyed, socket, [buffer]() { delete buffer; });
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
                    buffer->append(socket->readAll());
                    const int end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    qint64 length = 0;
                    for (const QByteArray& line : buffer->left(end).split('\n')) {
                        if (line.toLower().startsWith("content-length:"))
                            length = line.mid(15).trimmed().toLongLong();
                    }
                    if (buffer->size() < end + 4 + length)
                        return;
                    ++requests;
                    buffer->clear();
                    socket->write("HTTP/1.1 302 Found\r\nLocation: /elsewhere.cgi\r\nContent-Length: 0\r\n\r\n");
                });
            }
        });
    }
};

// RFC 4180 records, read the plain way: quotes around a field, doubled quotes inside it.
QList<QStringList> readCsv(const QByteArray& AText)
{
    QList<QStringList> records;
    QStringList record;
    QByteArray field;
    bool quoted = false;
    for (int i = 0; i < AText.size(); ++i) {
        const char c = AText.at(i);
        if (quoted) {
            if (c == '"' && i + 1 < AText.size() && AText.at(i + 1) == '"')
                field += AText.at(++i);
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            record << QString::fromUtf8(field);
            field.clear();
        } else if (c == '\r' && i + 1 < AText.size() && AText.at(i + 1) == '\n') {
            record << QString::fromUtf8(field);
            field.clear();
            records << record;
            record.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return records;
}

} // namespace

class TestRunSafety : public QObject
{
    Q_OBJECT

private slots:
    void fleetRunAtTheDesktopFileLimit();
    void stalledUploadFails();
    void inputsStayFixedDuringARun();
    void busyRowKeepsItsRun();
    void closingDuringARunAsks();
    void openedImageNamesItsVersion_data();
    void openedImageNamesItsVersion();
    void firmwareRunNeedsAVersion();
    void fieldsKeepCursorAndUndo_data();
    void fieldsKeepCursorAndUndo();
    void redirectedUploadFails();
    void savedListWithCredentialsIsPrivate();
    void dataDirectoryIsTheFolderChosen();
    void rowsUseThePaletteAndShowWholeTexts();
    void emptyCatalogueEnablesNothing();
    void runReportRecordsEveryDevice();
};

// The desktop's soft limit of 1024 open files, 2000 devices: the run ends with every device
// verified, and the devices never see more uploads at once than the window allows.
void TestRunSafety::fleetRunAtTheDesktopFileLimit()
{
    const int devices = 2000;
    const int atOnce = 12;
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit desktop = saved;
    desktop.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &desktop), 0);
    struct Restore
    {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};

    QJsonArray entries;
    QByteArray list;
    for (int i = 0; i < devices; ++i) {
        entries.append(S::device(address(i), QStringLiteral("KESTRION")));
        list += address(i).toLatin1() + '\n';
    }
    TSimulatorProcess simulator(S::scenario(entries));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    fixture.child<QSpinBox>("UploadsAtOnceSpinBox")->setValue(atOnce);
    QCOMPARE(QSettings().value(QStringLiteral("UploadsAtOnce")).toInt(), atOnce);
    QVERIFY(fixture.loadList(list, 240000));
    QVERIFY2(fixture.statusText().startsWith(QStringLiteral("Loading devices... %1 supported").arg(devices)),
             qPrintable(fixture.statusText()));
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 32 * 1024));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, path, QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    QCOMPARE(fixture.statusText(), QStringLiteral("Processing %1 device(s)...").arg(devices));
    // The last ones wait their turn, and say so.
    QCOMPARE(fixture.row(address(devices - 1))->text(6), QStringLiteral("Waiting for a free upload slot..."));
    QCOMPARE(fixture.window()->uploadScheduler()->inFlight(), atOnce);
    // A test that has hit the open-file limit has no file to open.
    QVERIFY(openHandles(path) <= atOnce);

    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(devices, 0), 240000);
    int verified = 0;
    for (int i = 0; i < devices; ++i)
        verified += fixture.tree()->deviceItem(i)->ctx->status() == TDeviceItemCtx::stVerified;
    QCOMPARE(verified, devices);
    const int peak = simulatorUploads(simulator, "peak");
    QVERIFY2(peak >= 1 && peak <= atOnce, qPrintable(QString::number(peak)));
    QCOMPARE(simulatorUploads(simulator, "inFlight"), 0);
    QCOMPARE(openHandles(path), 0);
}

void TestRunSafety::stalledUploadFails()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.40"), QStringLiteral("KESTRION"), faulty("upload-stall")),
        S::device(QStringLiteral("127.0.0.41"), QStringLiteral("KESTRION")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.40\n127.0.0.41\n"));
    // Far more than the sockets on both ends can hold once the device stops reading.
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 24 << 20));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, path, QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(2, 1), runTimeoutMs);

    TDeviceItem* stalled = fixture.row(QStringLiteral("127.0.0.40"));
    QCOMPARE(stalled->ctx->status(), TDeviceItemCtx::stUploadFailed);
    QCOMPARE(stalled->text(5), QStringLiteral("Upload Firmware (2/4)"));
    QCOMPARE(stalled->text(6), QStringLiteral("Failed - Upload stalled: no progress for 30s"));
    const QStringList history = fixture.history(QStringLiteral("127.0.0.40"));
    QVERIFY2(!history.filter(QStringLiteral(" kB / ")).isEmpty(), qPrintable(history.join(QLatin1Char('|'))));
    QCOMPARE(fixture.row(QStringLiteral("127.0.0.41"))->ctx->status(), TDeviceItemCtx::stVerified);
    const QJsonArray records =
        simulator.device(QStringLiteral("127.0.0.40")).value(QStringLiteral("uploads")).toArray();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).toObject().value(QStringLiteral("outcome")).toString(), QStringLiteral("stalled"));
    // The upload is gone from the program. (The device learns of it only when the bytes still
    // queued towards it are given up by the system, minutes later: it never reads them.)
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fixture.globalData()->networkManager()->findChildren<QNetworkReply*>().isEmpty());
    QCOMPARE(openHandles(path), 0);
}

// Nothing that would change what a run sends, what it expects, or its rows can be used while
// it runs; a version cleared behind the window's back does not turn a wrong device green.
void TestRunSafety::inputsStayFixedDuringARun()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.50"), QStringLiteral("KESTRION"), {{QStringLiteral("flashMs"), 1500}}),
        S::device(QStringLiteral("127.0.0.51"), QStringLiteral("KESTRION"), faulty("wrong-version")),
        S::device(QStringLiteral("127.0.0.52"), QStringLiteral("BRISCA")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.50\n127.0.0.51\n127.0.0.52\n"));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 4096)),
                      QStringLiteral("2.0.0"));
    const char* locked[] = {
        "OpenListPushButton",    "CloseListPushButton",  "ReloadListPushButton",  "EditListPushButton",
        "LoadListRadioButton",   "UdpSearchRadioButton", "FilterComboBox",        "ApplyFilterPushButton",
        "ClearFilterPushButton", "LocalFwRadioButton",   "DownloadFwRadioButton", "OpenFwPushButton",
        "ClearFwPushButton",     "FwFileLineEdit",       "FwVerLineEdit",         "ClearDeviceListPushButton"};
    for (const char* name : locked)
        QVERIFY2(fixture.child<QWidget>(name)->isEnabled(), name);
    fixture.child<QPushButton>("StartPushButton")->click();
    QVERIFY(fixture.window()->runLocked());
    for (const char* name : locked)
        QVERIFY2(!fixture.child<QWidget>(name)->isEnabled(), name);
    QVERIFY(!fixture.child<QPushButton>("UdpSearchPushButton")->isEnabled());
    QVERIFY(!fixture.child<QPushButton>("DownloadFwPushButton")->isEnabled());
    QVERIFY(!fixture.child<QAction>("actionDataDir")->isEnabled());
    fixture.child<QAction>("actionOpen")->trigger();
    QCOMPARE(fixture.messageBoxes().value(0),
             QStringLiteral("Information|Operation is not allowed while devices are being upgraded."));
    // Picking a family from a row is locked as well.
    auto* family = fixture.child<TFilterComboBox>("FilterComboBox");
    const int chosen = family->currentIndex();
    const QModelIndex brisca = fixture.tree()->indexFromItem(fixture.row(QStringLiteral("127.0.0.52")), 1);
    emit fixture.tree()->doubleClicked(brisca);
    QCOMPARE(family->currentIndex(), chosen);
    // What a family change in download mode used to do to a run: both fields emptied.
    fixture.globalData()->clearFirmwareFilename();
    fixture.globalData()->clearFirmwareVersion();

    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(2, 1), runTimeoutMs);
    QVERIFY(!fixture.window()->runLocked());
    QCOMPARE(fixture.row(QStringLiteral("127.0.0.50"))->ctx->status(), TDeviceItemCtx::stVerified);
    TDeviceItem* wrong = fixture.row(QStringLiteral("127.0.0.51"));
    QCOMPARE(wrong->ctx->status(), TDeviceItemCtx::stVerifyFailed);
    QCOMPARE(wrong->text(6), QStringLiteral("Failed - bad firmware version"));
    for (const char* name : locked)
        QVERIFY2(fixture.child<QWidget>(name)->isEnabled(), name);
    QVERIFY(fixture.child<QAction>("actionDataDir")->isEnabled());
    emit fixture.tree()->doubleClicked(brisca);
    QCOMPARE(family->currentText(), QStringLiteral("Brisca model 2"));
}

// A row unticked while it flashes may end the run for the others; ticked again, the next
// Start leaves it to the run it is in.
void TestRunSafety::busyRowKeepsItsRun()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.60"), QStringLiteral("KESTRION"), {{QStringLiteral("flashMs"), 2500}}),
        S::device(QStringLiteral("127.0.0.61"), QStringLiteral("KESTRION")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.60\n127.0.0.61\n"));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 4096)),
                      QStringLiteral("2.0.0"));
    auto* start = fixture.child<QPushButton>("StartPushButton");
    start->click();
    TDeviceItem* slow = fixture.row(QStringLiteral("127.0.0.60"));
    QTRY_COMPARE_WITH_TIMEOUT(slow->ctx->status(), TDeviceItemCtx::stFlashing, runTimeoutMs);
    slow->setCheckState(0, Qt::Unchecked);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(2, 0), runTimeoutMs);
    QVERIFY(slow->ctx->isBusy());
    // The run's inputs stay fixed while the unticked row still works.
    QVERIFY(fixture.window()->runLocked());
    QVERIFY(!fixture.child<QWidget>("FwVerLineEdit")->isEnabled());

    // The device is still down flashing (2.5 s of its own) while the window reads it back.
    slow->setCheckState(0, Qt::Checked);
    QVERIFY(start->isEnabled());
    const TDeviceItemCtx::TStatus before = slow->ctx->status();
    QVERIFY(slow->ctx->isBusy());
    start->click();
    QCOMPARE(slow->ctx->status(), before);
    QCOMPARE(fixture.statusText(), S::finished(2, 0));
    QTRY_COMPARE_WITH_TIMEOUT(slow->ctx->status(), TDeviceItemCtx::stVerified, runTimeoutMs);
    QTest::qWait(300);
    QCOMPARE(simulator.device(QStringLiteral("127.0.0.60")).value(QStringLiteral("uploads")).toArray().size(), 1);
    QCOMPARE(slow->text(6), QStringLiteral("Successful"));
    QVERIFY(!fixture.window()->runLocked());
}

// Closing asks while devices are upgraded; closing anyway ends every row with what it got to
// and leaves no upload, body or open image behind.
void TestRunSafety::closingDuringARunAsks()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.72"), QStringLiteral("KESTRION"), {{QStringLiteral("flashMs"), 60000}}),
        S::device(QStringLiteral("127.0.0.70"), QStringLiteral("KESTRION"), faulty("upload-stall")),
        S::device(QStringLiteral("127.0.0.71"), QStringLiteral("KESTRION")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.72\n127.0.0.70\n127.0.0.71\n"));
    fixture.child<QSpinBox>("UploadsAtOnceSpinBox")->setValue(1);
    const QString path = fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 24 << 20));
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, path, QStringLiteral("2.0.0"));
    // The shipped waits: the stalled upload holds its slot long enough to close on it.
    TTimeScale::setDivisor(1);
    fixture.child<QPushButton>("StartPushButton")->click();
    TDeviceItem* flashing = fixture.row(QStringLiteral("127.0.0.72"));
    TDeviceItem* stalled = fixture.row(QStringLiteral("127.0.0.70"));
    TDeviceItem* waiting = fixture.row(QStringLiteral("127.0.0.71"));
    QTRY_COMPARE_WITH_TIMEOUT(flashing->ctx->status(), TDeviceItemCtx::stFlashing, runTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(stalled->text(6).contains(QLatin1String(" kB / ")), runTimeoutMs);
    QCOMPARE(waiting->text(6), QStringLiteral("Waiting for a free upload slot..."));

    fixture.answerBoxesWith(QMessageBox::No);
    QVERIFY(!fixture.window()->close());
    QCOMPARE(fixture.messageBoxes().size(), 1);
    QVERIFY2(fixture.messageBoxes().at(0).startsWith(
                 QStringLiteral("Process Running|3 device(s) are still being upgraded.")),
             qPrintable(fixture.messageBoxes().at(0)));
    QVERIFY(fixture.window()->isVisible());
    QCOMPARE(stalled->ctx->status(), TDeviceItemCtx::stUploading);

    fixture.answerBoxesWith(QMessageBox::Yes);
    QVERIFY(fixture.window()->close());
    QCOMPARE(fixture.messageBoxes().size(), 2);
    struct Expected
    {
        TDeviceItem* row;
        TDeviceItemCtx::TStatus status;
        const char* text;
        Qt::CheckState mark;
    };
    const Expected table[] = {
        {flashing, TDeviceItemCtx::stVerifyFailed, "Failed - Not verified: the program was closed", Qt::Checked},
        {stalled, TDeviceItemCtx::stUploadFailed, "Failed - Upload aborted: the program was closed", Qt::Checked},
        {waiting, TDeviceItemCtx::stUploadFailed, "Failed - Not uploaded: the program was closed", Qt::Checked},
    };
    for (const Expected& e : table) {
        QCOMPARE(e.row->ctx->status(), e.status);
        QCOMPARE(e.row->text(6), QLatin1String(e.text));
        QCOMPARE(e.row->checkState(0), e.mark);
    }
    QCOMPARE(fixture.statusText(), S::finished(3, 3));
    QCOMPARE(fixture.window()->uploadScheduler()->working(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fixture.globalData()->networkManager()->findChildren<QNetworkReply*>().isEmpty());
    QCOMPARE(openHandles(path), 0);
    // Nothing of the run comes back to life.
    QTest::qWait(1500);
    QCOMPARE(flashing->ctx->status(), TDeviceItemCtx::stVerifyFailed);
    QVERIFY(simulator.device(QStringLiteral("127.0.0.71")).value(QStringLiteral("uploads")).toArray().isEmpty());
}

void TestRunSafety::openedImageNamesItsVersion_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("startable");
    QTest::newRow("named as the storage names it") << "brisca-fw_2.1.0.zlm"
                                                   << "2.1.0" << true;
    QTest::newRow("no version in the name") << "brisca-latest.zlm"
                                            << "" << false;
    QTest::newRow("a setup keeps the warning rule") << "setup_3.0.1.xml"
                                                    << "" << true;
}

void TestRunSafety::openedImageNamesItsVersion()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(bool, startable);
    TWindowFixture fixture;
    S::chooseFamily(fixture, "Brisca model 2");
    fixture.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("9.9.9"));
    const QString path = fixture.writeFile(name, "image");
    onFileDialog([path](QFileDialog* ADialog) {
        // Typed as an operator would, the whole path into the name field.
        ADialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        QMetaObject::invokeMethod(ADialog, "accept", Qt::QueuedConnection);
    });
    fixture.child<QPushButton>("OpenFwPushButton")->click();
    QVERIFY2(fixture.messageBoxes().isEmpty(), qPrintable(fixture.messageBoxes().join(QLatin1Char('\n'))));
    QCOMPARE(fixture.globalData()->firmwareFilename(), path);
    QCOMPARE(fixture.child<QLineEdit>("FwVerLineEdit")->text(), version);
    QCOMPARE(fixture.globalData()->firmwareVersion(), version);
    auto* start = fixture.child<QPushButton>("StartPushButton");
    QCOMPARE(start->isEnabled(), startable);
    QCOMPARE(start->toolTip().isEmpty(), startable);
    // The operator may still type another version.
    fixture.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("2.2.0"));
    QCOMPARE(fixture.globalData()->firmwareVersion(), QStringLiteral("2.2.0"));
    QVERIFY(start->isEnabled());
}

// Whoever starts a firmware run without a version gets a failed row, never a green one.
void TestRunSafety::firmwareRunNeedsAVersion()
{
    TSimulatorProcess simulator(S::scenario({S::device(QStringLiteral("127.0.0.80"), QStringLiteral("KESTRION"))}));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    TDeviceItem* row = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.80", 3, "1.0.0"));
    TDeviceItemCtx::TRunInputs inputs;
    inputs.fileName = fixture.writeFile(QStringLiteral("kestrion.zlm"), S::image("2.0.0", 4096));
    inputs.uploadUrl = QStringLiteral("http://device.invalid/upgrade.cgi");
    QVERIFY(row->ctx->startUpload(inputs));
    QCOMPARE(row->ctx->status(), TDeviceItemCtx::stUploadFailed);
    QCOMPARE(row->text(6), QStringLiteral("Failed - No firmware version given to verify against"));
    QTest::qWait(200);
    QVERIFY(simulator.device(QStringLiteral("127.0.0.80")).value(QStringLiteral("uploads")).toArray().isEmpty());
}

void TestRunSafety::fieldsKeepCursorAndUndo_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("file") << "FwFileLineEdit";
    QTest::newRow("version") << "FwVerLineEdit";
    QTest::newRow("filter") << "FilterLineEdit";
}

// Each key goes to the shared state and is echoed back; the field must not notice.
void TestRunSafety::fieldsKeepCursorAndUndo()
{
    QFETCH(QString, field);
    TWindowFixture fixture;
    auto* edit = fixture.window()->findChild<QLineEdit*>(field);
    QVERIFY(edit);
    QTest::keyClicks(edit, QStringLiteral("1.3"));
    edit->setCursorPosition(1);
    QTest::keyClick(edit, Qt::Key_2);
    QCOMPARE(edit->text(), QStringLiteral("12.3"));
    QCOMPARE(edit->cursorPosition(), 2);
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(edit->text(), QStringLiteral("1.3"));
}

// An upload answered with a redirect has not reached the device's handler: it fails with the
// status, and the redirect is not followed.
void TestRunSafety::redirectedUploadFails()
{
    TRedirectingDevice device;
    QVERIFY(device.listen(QHostAddress(QStringLiteral("127.0.0.85")), 8085));
    TWindowFixture fixture;
    zlmapi::TUdpsDevice* record = TWindowFixture::foundDevice("127.0.0.85", 3, "1.0.0");
    record->httpPort = 8085;
    TDeviceItem* row = fixture.tree()->addFoundDevice(record);
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), S::image("2.0.0", 4096)),
                      QStringLiteral("2.0.0"));
    fixture.child<QPushButton>("StartPushButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(row->ctx->status(), TDeviceItemCtx::stUploadFailed, runTimeoutMs);
    QCOMPARE(row->text(6), QStringLiteral("Failed - HTTP 302 Found: redirect not followed"));
    QTest::qWait(200);
    QCOMPARE(device.requests, 1);
}

void TestRunSafety::savedListWithCredentialsIsPrivate()
{
    TWindowFixture fixture;
    TDeviceItem* plain = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "1.0.0"));
    TDeviceItem* secret = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.3", 3, "1.0.0"));
    secret->ctx->userName = QStringLiteral("admin");
    secret->ctx->password = QStringLiteral("s3cret");
    const QFileDevice::Permissions others =
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    // Also over a list that anyone could read before.
    const QString path = fixture.writeFile(QStringLiteral("saved.txt"), "old\n");
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ReadOther));
    QVERIFY(fixture.window()->saveList(path));
    QCOMPARE(QFileInfo(path).permissions() & others, QFileDevice::Permissions());
    QVERIFY(QFileInfo(path).permissions() & QFileDevice::ReadOwner);
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().contains("admin:s3cret@127.0.0.3"));
    // Without credentials the file is left as any other.
    secret->setCheckState(0, Qt::Unchecked);
    const QString open = fixture.writeFile(QStringLiteral("open.txt"), "old\n");
    QVERIFY(QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    QVERIFY(fixture.window()->saveList(open));
    QVERIFY(QFileInfo(open).permissions() & QFileDevice::ReadOther);
    Q_UNUSED(plain);
}

void TestRunSafety::dataDirectoryIsTheFolderChosen()
{
    TWindowFixture fixture;
    const QString parent = fixture.home() + QStringLiteral("/firmware");
    QVERIFY(QDir().mkpath(parent + QStringLiteral("/site-b")));
    onFileDialog([parent](QFileDialog* ADialog) {
        ADialog->setDirectory(parent);
        ADialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("site-b"));
        QMetaObject::invokeMethod(ADialog, "accept", Qt::QueuedConnection);
    });
    fixture.child<QAction>("actionDataDir")->trigger();
    QCOMPARE(fixture.globalData()->dataDir(), parent + QStringLiteral("/site-b"));
}

void TestRunSafety::rowsUseThePaletteAndShowWholeTexts()
{
    TWindowFixture fixture;
    TDeviceItem* row = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "1.0.0"));
    // No colour of its own in a normal status: the view's text colour, light or dark theme.
    for (int column = 1; column < row->columnCount(); ++column)
        QVERIFY(!row->data(column, Qt::ForegroundRole).isValid());
    row->ctx->setStatus(TDeviceItemCtx::stSearchFailed);
    QCOMPARE(row->foreground(6).color(), QColor(QStringLiteral("red")));
    row->ctx->setStatus(TDeviceItemCtx::stFound);
    QVERIFY(!row->data(6, Qt::ForegroundRole).isValid());

    const QString text = QStringLiteral("Failed - Error transferring http://127.0.0.2:80/upgrade.cgi - server "
                                        "replied: Internal Server Error");
    row->updateColumns(text);
    QCOMPARE(row->data(6, Qt::ToolTipRole).toString(), text);
    QCOMPARE(row->data(2, Qt::ToolTipRole).toString(), row->text(2));
    QHeaderView* header = fixture.tree()->header();
    QTRY_VERIFY(header->sectionSize(1) < 150);
    QVERIFY(header->stretchLastSection());
    QVERIFY2(header->sectionSize(6) >= 250, qPrintable(QString::number(header->sectionSize(6))));
}

void TestRunSafety::emptyCatalogueEnablesNothing()
{
    TWindowFixture fixture;
    auto* family = fixture.child<TFilterComboBox>("FilterComboBox");
    family->clear();
    QCOMPARE(family->currentIndex(), -1);
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), "x"), QStringLiteral("2.0.0"));
    QVERIFY(!fixture.child<QPushButton>("StartPushButton")->isEnabled());
    fixture.child<QRadioButton>("DownloadFwRadioButton")->click();
    QVERIFY(!fixture.child<QPushButton>("DownloadFwPushButton")->isEnabled());
}

// One row per started device with what it did, in CSV and JSON, and no credentials anywhere.
void TestRunSafety::runReportRecordsEveryDevice()
{
    TSimulatorProcess simulator(S::scenario({
        S::device(QStringLiteral("127.0.0.110"), QStringLiteral("KESTRION"),
                  {{QStringLiteral("name"), QStringLiteral("Hall \"east\", door 2")}}),
        S::device(QStringLiteral("127.0.0.111"), QStringLiteral("KESTRION"),
                  {{QStringLiteral("user"), QStringLiteral("admin")},
                   {QStringLiteral("password"), QStringLiteral("s3cret")}}),
        S::device(QStringLiteral("127.0.0.112"), QStringLiteral("KESTRION"), faulty("upload-500")),
        S::device(QStringLiteral("127.0.0.113"), QStringLiteral("KESTRION"), faulty("wrong-version")),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    QVERIFY(fixture.loadList("127.0.0.110\nhttp://admin:s3cret@127.0.0.111\n127.0.0.112\n127.0.0.113\n"));
    const QByteArray firmware = S::image("2.0.0", 40 * 1024);
    S::chooseFamily(fixture, "Kestrion model 3");
    S::chooseFirmware(fixture, fixture.writeFile(QStringLiteral("kestrion_2.0.0.zlm"), firmware),
                      QStringLiteral("2.0.0"));
    auto* save = fixture.child<QAction>("actionSaveRunReport");
    QVERIFY(!save->isEnabled());
    fixture.child<QPushButton>("StartPushButton")->click();
    QVERIFY(!save->isEnabled());
    auto* progress = fixture.child<QProgressBar>("RunProgressBar");
    QVERIFY(progress->isVisible());
    QCOMPARE(progress->maximum(), 4);
    QCOMPARE(progress->text(), QStringLiteral("0 / 4 done, 0 failed"));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(), S::finished(4, 2), runTimeoutMs);
    QVERIFY(save->isEnabled());
    QVERIFY(!progress->isVisible());
    QCOMPARE(progress->value(), 4);
    QCOMPARE(progress->text(), QStringLiteral("4 / 4 done, 2 failed"));

    const QString jsonPath = fixture.home() + QStringLiteral("/report.json");
    const QString csvPath = fixture.home() + QStringLiteral("/report.csv");
    QVERIFY(fixture.window()->saveRunReport(jsonPath));
    QVERIFY(fixture.window()->saveRunReport(csvPath));
    QFile jsonFile(jsonPath);
    QFile csvFile(csvPath);
    QVERIFY(jsonFile.open(QIODevice::ReadOnly) && csvFile.open(QIODevice::ReadOnly));
    const QByteArray json = jsonFile.readAll();
    const QByteArray csv = csvFile.readAll();
    for (const QByteArray& secret : {QByteArrayLiteral("admin"), QByteArrayLiteral("s3cret")}) {
        QVERIFY(!json.contains(secret));
        QVERIFY(!csv.contains(secret));
    }

    const QString sha = QString::fromLatin1(QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex());
    const QJsonArray devices = QJsonDocument::fromJson(json).object().value(QStringLiteral("devices")).toArray();
    QCOMPARE(devices.size(), 4);
    const char* outcomes[] = {"success", "success", "failed", "failed"};
    for (int i = 0; i < 4; ++i) {
        const QJsonObject device = devices.at(i).toObject();
        const QString address = QStringLiteral("127.0.0.11%1").arg(i);
        TDeviceItem* row = fixture.row(address);
        QCOMPARE(device.value(QStringLiteral("address")).toString(), address);
        QCOMPARE(device.value(QStringLiteral("port")).toInt(), 80);
        QCOMPARE(device.value(QStringLiteral("status")).toString(), QLatin1String(outcomes[i]));
        QCOMPARE(device.value(QStringLiteral("process")).toString(), row->text(5));
        QCOMPARE(device.value(QStringLiteral("processState")).toString(), row->text(6));
        QCOMPARE(device.value(QStringLiteral("family")).toString(), QStringLiteral("Kestrion model 3"));
        QCOMPARE(device.value(QStringLiteral("model")).toString(), QStringLiteral("3"));
        QCOMPARE(device.value(QStringLiteral("versionBefore")).toString(), QStringLiteral("1.0.0"));
        QCOMPARE(device.value(QStringLiteral("imageSha256")).toString(), sha);
        const QDateTime started =
            QDateTime::fromString(device.value(QStringLiteral("started")).toString(), Qt::ISODate);
        const QDateTime ended = QDateTime::fromString(device.value(QStringLiteral("ended")).toString(), Qt::ISODate);
        QVERIFY(started.isValid() && ended.isValid() && started <= ended);
        QCOMPARE(started.timeSpec(), Qt::UTC);
    }
    QCOMPARE(devices.at(0).toObject().value(QStringLiteral("versionAfter")).toString(), QStringLiteral("2.0.0"));
    QVERIFY(devices.at(0).toObject().value(QStringLiteral("bytesSent")).toInt() > firmware.size());
    QCOMPARE(devices.at(2).toObject().value(QStringLiteral("versionAfter")).toString(), QString());

    const QList<QStringList> records = readCsv(csv);
    QCOMPARE(records.size(), 5);
    QCOMPARE(records.at(0).value(0), QStringLiteral("address"));
    for (const QStringList& record : records)
        QCOMPARE(record.size(), records.at(0).size());
    QCOMPARE(records.at(1).value(2), QStringLiteral("Hall \"east\", door 2"));
    QCOMPARE(records.at(4).value(9), QStringLiteral("Failed - bad firmware version"));
}

QTEST_MAIN(TestRunSafety)
#include "tst_RunSafety.moc"
