/*
 * Qt Test cases that drive the main window through a TWindowFixture. They fire actions by object
 * name and read the message boxes the fixture records, each recorded as a caption, a bar and an
 * HTML body. They also add found devices to the tree, change their status and check the row's step
 * text, colours and palette, and whether the clear button is enabled. Each test builds its own
 * fixture, so no state carries from one case to the next.
 */
#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TUdpsDevice.h"
#include "TWindowFixture.h"

#include <QAction>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// Looks the action up by object name and fires it on the spot, so the test reaches the same slot a
// menu click would.
void trigger(TWindowFixture& AFixture, const char* AAction)
{
    AFixture.child<QAction>(AAction)->trigger();
}

} // namespace

class TestWindowViews : public QObject
{
    Q_OBJECT

private slots:
    void aboutBoxShowsVersionAndBuild();
    void globalDataView();
    void currentDeviceView();
    void statusChangesAreReportedOnce();
    void currentRowKeepsItsColour();
    void clearDeviceListFollowsRowsAndRuns();
};

void TestWindowViews::aboutBoxShowsVersionAndBuild()
{
    TWindowFixture fixture;
    trigger(fixture, "actionAbout");
    // Keeps retrying until one box is recorded, so the check does not depend on the box being
    // shown in the same call as the trigger.
    QTRY_COMPARE(fixture.messageBoxes().size(), 1);
    const QString box = fixture.messageBoxes().at(0);
    // The version of project() in CMakeLists.txt, which the Debian package carries too.
    QVERIFY2(box.startsWith(QStringLiteral("About|<b>Zlm-Zevuroda " ZLM_VERSION "</b><br>Build: ")), qPrintable(box));
    // The compiler's stamp: "Mmm dd yyyy, hh:mm:ss".
    QVERIFY2(box.contains(QRegularExpression(
                 QStringLiteral("Build: [A-Z][a-z]{2} [ 123]\\d \\d{4}, \\d\\d:\\d\\d:\\d\\d<br><br>"))),
             qPrintable(box));
}

void TestWindowViews::globalDataView()
{
    TWindowFixture fixture;
    // Setting one field to a known value shows that the view reads live data. Every other field is
    // still at the value a new fixture starts with.
    fixture.globalData()->setFirmwareVersion(QStringLiteral("2.0.0"));
    trigger(fixture, "actionDebugGlobalData");
    QCOMPARE(fixture.messageBoxes().size(), 1);
    // The fields appear in a fixed order. Adding, renaming or reordering one changes this string.
    // Only dataDir is taken from the object, because it depends on the environment the test runs
    // in.
    const QString expected =
        QStringLiteral("Variable globalData|<b>dataDir:</b> ") + fixture.globalData()->dataDir() +
        QStringLiteral("<br><b>dataDirExists:</b> 1<br><b>processRunning:</b> 0<br><b>firmwareFilename:</b> "
                       "<br><b>firmwareVersion:</b> 2.0.0<br><b>filterVersion:</b> <br><b>listFilename:</b> "
                       "<br><b>currentFilter:</b> 0<br><b>deviceDescription:</b> All<br>"
                       "<b>firmwareJavascriptUrl:</b> <br><b>upgradePostUrl:</b> <br>");
    QCOMPARE(fixture.messageBoxes().at(0), expected);
}

void TestWindowViews::currentDeviceView()
{
    TWindowFixture fixture;
    trigger(fixture, "actionCurrentDeviceItem");
    // Gives a box that is shown later time to appear, so the empty check below means the action
    // really did nothing.
    QTest::qWait(50);
    QVERIFY(fixture.messageBoxes().isEmpty()); // no current row: nothing
    // The third argument shows up in the caption and the 3 shows up as DevType in the box checked
    // below.
    TDeviceItem* row = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "1.2.3"));
    row->ctx->userName = QStringLiteral("admin");
    // The colon shows that the password is printed exactly as stored.
    row->ctx->password = QStringLiteral("pa:ss");
    fixture.tree()->setCurrentItem(row);
    trigger(fixture, "actionCurrentDeviceItem");
    QCOMPARE(fixture.messageBoxes().size(), 1);
    // The status is printed as its integer value, not as a name.
    QCOMPARE(fixture.messageBoxes().at(0), QStringLiteral("Device: 1.2.3|<b>userName:</b> admin<br><b>password:</b> "
                                                          "pa:ss<br><b>DevType:</b> 3<br><b>Status:</b> 2<br>"));
}

void TestWindowViews::statusChangesAreReportedOnce()
{
    TWindowFixture fixture;
    TDeviceItem* row = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "1.2.3"));
    // The spy is attached after the row is added, so adding the row is not counted.
    QSignalSpy changes(fixture.globalData(), &TGlobalData::statusChanged);
    // A new row set to stFound raises no signal; only a status that differs is reported.
    row->ctx->setStatus(TDeviceItemCtx::stFound);
    QCOMPARE(changes.count(), 0);
    row->ctx->setStatus(TDeviceItemCtx::stSearchFailed);
    QCOMPARE(changes.count(), 1);
    // A failed search shows step 1 of 4 in column 5 and paints column 6 red.
    QCOMPARE(row->text(5), QStringLiteral("Device Search (1/4)"));
    QCOMPARE(row->foreground(6).color(), QColor(QStringLiteral("red")));
    // The mode is the run's, taken at Start: a file chosen later changes no step text.
    fixture.globalData()->setFirmwareFilename(QStringLiteral("/tmp/setup.xml"));
    row->ctx->setStatus(TDeviceItemCtx::stFlashing);
    QCOMPARE(row->text(5), QStringLiteral("Flash Firmware (3/4)"));
    fixture.globalData()->setFirmwareFilename(QStringLiteral("/tmp/fw.zlm"));
    row->ctx->setStatus(TDeviceItemCtx::stUploading);
    QCOMPARE(row->text(5), QStringLiteral("Upload Firmware (2/4)"));
    // The count traces as 0 for stFound, then one each for stSearchFailed, stFlashing and
    // stUploading, which gives 3. Choosing a firmware file adds none.
    QCOMPARE(changes.count(), 3);
}

void TestWindowViews::currentRowKeepsItsColour()
{
    TWindowFixture fixture;
    TDeviceItem* failed = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "1.2.3"));
    TDeviceItem* verified = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.3", 3, "1.2.3"));
    failed->ctx->setStatus(TDeviceItemCtx::stUploadFailed);
    verified->ctx->setStatus(TDeviceItemCtx::stVerified);
    fixture.tree()->setCurrentItem(failed);
    // The selected row's highlighted text takes its status colour, here red for a failed upload in
    // the Active group.
    QCOMPARE(fixture.tree()->palette().color(QPalette::Active, QPalette::HighlightedText),
             QColor(QStringLiteral("red")));
    fixture.tree()->setCurrentItem(verified);
    // The Inactive group follows the current row too, so the colour also holds when the tree loses
    // focus.
    QCOMPARE(fixture.tree()->palette().color(QPalette::Inactive, QPalette::HighlightedText),
             QColor(QStringLiteral("green")));
}

void TestWindowViews::clearDeviceListFollowsRowsAndRuns()
{
    TWindowFixture fixture;
    auto* clear = fixture.window()->findChild<QPushButton*>(QStringLiteral("ClearDeviceListPushButton"));
    // The button is disabled while the tree is empty. It turns on once a row exists, off while a
    // row is uploading, and on again once the row is verified. A click empties the tree and
    // disables it again.
    QVERIFY(!clear->isEnabled());
    TDeviceItem* row = fixture.tree()->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "1.2.3"));
    QVERIFY(clear->isEnabled());
    row->ctx->setStatus(TDeviceItemCtx::stUploading);
    QVERIFY(!clear->isEnabled());
    row->ctx->setStatus(TDeviceItemCtx::stVerified);
    QVERIFY(clear->isEnabled());
    clear->click();
    QCOMPARE(fixture.tree()->topLevelItemCount(), 0);
    QVERIFY(!clear->isEnabled());
}

QTEST_MAIN(TestWindowViews)
#include "tst_WindowViews.moc"
