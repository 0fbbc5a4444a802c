#include "TDeviceHeader.h"
#include "TDeviceItem.h"
#include "TDeviceTreeWidget.h"
#include "TFilterComboBox.h"
#include "TGlobalData.h"
#include "TMainWindow.h"
#include "TSimulatorProcess.h"
#include "TUdpsDevice.h"
#include "TWindowFixture.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

namespace {

const int readTimeoutMs = 15000;

QJsonObject device(const char* AAddress, const char* AFamily, const char* AName, const char* AVersion)
{
    return {{QStringLiteral("address"), QLatin1String(AAddress)},
            {QStringLiteral("family"), QLatin1String(AFamily)},
            {QStringLiteral("name"), QLatin1String(AName)},
            {QStringLiteral("version"), QLatin1String(AVersion)}};
}

QJsonObject scenario(const QJsonArray& ADevices)
{
    return {{QStringLiteral("defaults"), QJsonObject{{QStringLiteral("port"), 80}}},
            {QStringLiteral("devices"), ADevices}};
}

void clickHeaderBox(TDeviceTreeWidget* ATree)
{
    TDeviceHeader* header = ATree->deviceHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionPosition(0) + 5, 5));
}

} // namespace

class TestDeviceList : public QObject
{
    Q_OBJECT

private slots:
    void listFileLoadsSearchesAndSaves();
    void headerBoxFollowsVisibleRows();
    void filtersHideByFamilyAndVersion();
    void readBackFallsBackToSetupXml();
    void switchedOffDeviceFailsAfterTwoPasses();
    void unknownModelDisappears();
    void closingTheListEndsTheBusyState();
    void udpSearchScreensAndCounts();
    void startButtonRuleAndMenuChecks();
    void shippedWaitsAreTheDocumentedOnes();
};

void TestDeviceList::listFileLoadsSearchesAndSaves()
{
    TSimulatorProcess simulator(scenario({
        device("127.0.0.10", "KESTRION", "Office A", "2.0.4_b3"),
        QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.11")},
                    {QStringLiteral("port"), 81},
                    {QStringLiteral("family"), QStringLiteral("BRISCA")},
                    {QStringLiteral("name"), QStringLiteral("Office B")},
                    {QStringLiteral("version"), QStringLiteral("1.8.0")}},
        QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.12")},
                    {QStringLiteral("model"), 43},
                    {QStringLiteral("name"), QStringLiteral("Office C")},
                    {QStringLiteral("version"), QStringLiteral("4.2.1")}},
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    const QString list = fixture.writeFile(QStringLiteral("office.txt"), "# office\n"
                                                                         "  127.0.0.10  \n"
                                                                         "http://admin:@127.0.0.11:81\n"
                                                                         "\n"
                                                                         "HTTP://tech:s%40cret@127.0.0.12\n"
                                                                         "127.0.0.13:abc\n");
    fixture.child<QRadioButton>("LoadListRadioButton")->click();
    fixture.globalData()->setListFilename(list);
    QCOMPARE(fixture.window()->windowTitle(), QStringLiteral("Zlm-Zevuroda 1.1.4 - ") + list);
    auto* reload = fixture.child<QPushButton>("ReloadListPushButton");
    QVERIFY(reload->isEnabled());
    reload->click();

    TDeviceTreeWidget* tree = fixture.tree();
    QCOMPARE(tree->topLevelItemCount(), 3);
    QCOMPARE(fixture.statusText(), QStringLiteral("Loading devices..."));
    // Right after the load every row is being searched.
    TDeviceItem* first = fixture.row(QStringLiteral("127.0.0.10"));
    QCOMPARE(first->text(1), QStringLiteral("-"));
    QCOMPARE(first->text(2), QStringLiteral("127.0.0.10:80"));
    QCOMPARE(first->text(5), QStringLiteral("Device Search (1/4)"));
    QCOMPARE(first->text(6), QStringLiteral("Checking values.xml..."));
    QVERIFY(fixture.globalData()->processRunning());

    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(),
                              QStringLiteral("Loading devices... 3 supported device(s) from all 3 loaded, 3 "
                                             "device(s) filtered and displayed"),
                              readTimeoutMs);
    QVERIFY(!fixture.globalData()->processRunning());
    struct Expected
    {
        const char* address;
        const char* name;
        const char* version;
        const char* model;
        const char* user;
        const char* password;
    };
    for (const Expected& e : {Expected{"127.0.0.10", "Office A", "2.0.4", "Kestrion model 3", "", ""},
                              Expected{"127.0.0.11", "Office B", "1.8.0", "Brisca model 2", "admin", ""},
                              Expected{"127.0.0.12", "Office C", "4.2.1", "Zlm-Talvo model 43", "tech", "s@cret"}}) {
        TDeviceItem* row = fixture.row(QLatin1String(e.address));
        QVERIFY2(row, e.address);
        QCOMPARE(row->text(1), QLatin1String(e.name));
        QCOMPARE(row->text(3), QLatin1String(e.version));
        QCOMPARE(row->text(4), QLatin1String(e.model));
        QCOMPARE(row->text(6), QStringLiteral("Successful"));
        QCOMPARE(row->ctx->status(), TDeviceItemCtx::stFound);
        QCOMPARE(row->ctx->userName, QLatin1String(e.user));
        QCOMPARE(row->ctx->password, QLatin1String(e.password));
        QCOMPARE(row->checkState(0), Qt::Checked);
    }

    const QString saved = fixture.home() + QStringLiteral("/saved.txt");
    QVERIFY(fixture.window()->saveList(saved));
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    // The "@" of the password stays encoded, or the line would no longer load.
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("http://127.0.0.10:80\n"
                                                               "http://admin:@127.0.0.11:81\n"
                                                               "http://tech:s%40cret@127.0.0.12:80\n"));

    // Unticked and hidden rows are not written; a failed save leaves the old file whole.
    fixture.row(QStringLiteral("127.0.0.11"))->setCheckState(0, Qt::Unchecked);
    fixture.row(QStringLiteral("127.0.0.12"))->setRowHidden(true);
    QVERIFY(fixture.window()->saveList(saved));
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("http://127.0.0.10:80\n"));
    QVERIFY(!fixture.window()->saveList(fixture.home() + QStringLiteral("/no-such-dir/list.txt")));

    fixture.child<QPushButton>("CloseListPushButton")->click();
    QCOMPARE(fixture.window()->windowTitle(), QStringLiteral("Zlm-Zevuroda 1.1.4"));
    QCOMPARE(tree->topLevelItemCount(), 0);
    QVERIFY(!reload->isEnabled());
}

void TestDeviceList::headerBoxFollowsVisibleRows()
{
    TWindowFixture fixture;
    TDeviceTreeWidget* tree = fixture.tree();
    TDeviceHeader* header = tree->deviceHeader();
    QCOMPARE(header->checkState(), Qt::Unchecked);
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        tree->addFoundDevice(TWindowFixture::foundDevice(address, 3, "1.0"));
    QCOMPARE(header->checkState(), Qt::Checked);

    TDeviceItem* a = fixture.row(QStringLiteral("127.0.0.2"));
    TDeviceItem* b = fixture.row(QStringLiteral("127.0.0.3"));
    TDeviceItem* c = fixture.row(QStringLiteral("127.0.0.4"));
    c->setCheckState(0, Qt::Unchecked);
    QCOMPARE(header->checkState(), Qt::PartiallyChecked);
    b->setCheckState(0, Qt::PartiallyChecked);
    QCOMPARE(header->checkState(), Qt::PartiallyChecked);
    b->setCheckState(0, Qt::Checked);
    // Hiding the only unticked row leaves only ticked ones in view.
    c->setRowHidden(true);
    QCOMPARE(header->checkState(), Qt::Checked);
    c->setRowHidden(false);
    QCOMPARE(header->checkState(), Qt::PartiallyChecked);

    // Partially checked: a click unticks every visible row; hidden rows keep their marks.
    a->setRowHidden(true);
    QCOMPARE(header->checkState(), Qt::PartiallyChecked);
    clickHeaderBox(tree);
    QCOMPARE(header->checkState(), Qt::Unchecked);
    QCOMPARE(b->checkState(0), Qt::Unchecked);
    QCOMPARE(c->checkState(0), Qt::Unchecked);
    QCOMPARE(a->checkState(0), Qt::Checked);
    clickHeaderBox(tree);
    QCOMPARE(header->checkState(), Qt::Checked);
    QCOMPARE(b->checkState(0), Qt::Checked);
    QCOMPARE(c->checkState(0), Qt::Checked);

    // With every row hidden the box shows Unchecked, and a click flips only the box.
    b->setRowHidden(true);
    c->setRowHidden(true);
    QCOMPARE(header->checkState(), Qt::Unchecked);
    clickHeaderBox(tree);
    QCOMPARE(header->checkState(), Qt::Checked);
    QCOMPARE(b->checkState(0), Qt::Checked);

    tree->clear();
    QCOMPARE(header->checkState(), Qt::Unchecked);
    QCOMPARE(tree->topLevelItemCount(), 0);
}

void TestDeviceList::filtersHideByFamilyAndVersion()
{
    TWindowFixture fixture;
    TDeviceTreeWidget* tree = fixture.tree();
    auto* family = fixture.child<TFilterComboBox>("FilterComboBox");
    TDeviceItem* v20 = tree->addFoundDevice(TWindowFixture::foundDevice("127.0.0.2", 3, "2.0"));
    TDeviceItem* v21 = tree->addFoundDevice(TWindowFixture::foundDevice("127.0.0.3", 3, "2.1"));
    TDeviceItem* v19 = tree->addFoundDevice(TWindowFixture::foundDevice("127.0.0.4", 3, "1.9"));
    TDeviceItem* brisca = tree->addFoundDevice(TWindowFixture::foundDevice("127.0.0.5", 2, "-"));
    TDeviceItem* unknown = tree->addFoundDevice(TWindowFixture::foundDevice("127.0.0.6", 2, "1.0"));
    unknown->ctx->device->deviceType = 0;
    unknown->ctx->device->firmwareVersion = "";

    fixture.child<QLineEdit>("FilterLineEdit")->setText(QStringLiteral("2.0"));
    QCOMPARE(fixture.globalData()->filterVersion(), QStringLiteral("2.0"));
    // Typing alone filters nothing.
    QVERIFY(!v20->isHidden());
    fixture.child<QPushButton>("ApplyFilterPushButton")->click();
    QVERIFY(v20->isHidden());
    QVERIFY(v21->isHidden());
    QVERIFY(!v19->isHidden());
    QVERIFY(!brisca->isHidden());
    QVERIFY(!unknown->isHidden());

    family->setCurrentIndex(family->findText(QStringLiteral("Brisca model 2")));
    QVERIFY(v19->isHidden());
    QVERIFY(!brisca->isHidden());
    QVERIFY(!unknown->isHidden()); // type not known yet: never hidden by family
    QCOMPARE(fixture.statusText(), QStringLiteral("Searching devices... 5 supported device(s) from all 0 found, 2 "
                                                  "device(s) filtered and displayed"));

    // A found device of another family arrives hidden, and says so.
    TDeviceItem* late = tree->addFoundDevice(TWindowFixture::foundDevice("127.0.0.7", 3, "1.0"));
    QVERIFY(late->isHidden());
    QCOMPARE(late->text(6), QStringLiteral("Successful"));

    // Clear: the family goes back to "All" while the version filter still holds.
    fixture.child<QPushButton>("ClearFilterPushButton")->click();
    QCOMPARE(family->currentIndex(), 0);
    QVERIFY(fixture.globalData()->filterVersion().isEmpty());
    QVERIFY(fixture.child<QLineEdit>("FilterLineEdit")->text().isEmpty());
    QVERIFY(!v19->isHidden());
    QVERIFY(!late->isHidden());
    QVERIFY(v20->isHidden());
    QVERIFY(v21->isHidden());
    fixture.child<QPushButton>("ApplyFilterPushButton")->click();
    QVERIFY(!v20->isHidden());
    QVERIFY(!v21->isHidden());

    // Double-click picks the row's family.
    emit tree->doubleClicked(tree->model()->index(tree->indexOfTopLevelItem(brisca), 1));
    QCOMPARE(family->currentText(), QStringLiteral("Brisca model 2"));
}

void TestDeviceList::readBackFallsBackToSetupXml()
{
    QJsonObject setupOnly = device("127.0.0.20", "ZLM_PENDRA", "Rack", "1.1.0");
    setupOnly.insert(QStringLiteral("document"), QStringLiteral("setup"));
    TSimulatorProcess simulator(scenario({setupOnly}));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    fixture.tree()->addDevice(QStringLiteral("127.0.0.20"), 80, QString(), QString());
    TDeviceItem* row = fixture.row(QStringLiteral("127.0.0.20"));
    QTRY_COMPARE_WITH_TIMEOUT(row->text(6), QStringLiteral("Successful"), readTimeoutMs);
    QCOMPARE(row->text(1), QStringLiteral("Rack"));
    QVERIFY(row->ctx->readSetupXml);
    const QStringList history = fixture.history(QStringLiteral("127.0.0.20"));
    QVERIFY2(history.contains(QStringLiteral("Checking setup.xml...")), qPrintable(history.join(QLatin1Char('|'))));
    // The switch costs no pass.
    QVERIFY(!history.join(QLatin1Char('|')).contains(QLatin1String("Waiting for new pass")));
    const QJsonObject gets = simulator.device(QStringLiteral("127.0.0.20")).value(QStringLiteral("gets")).toObject();
    QCOMPARE(gets.value(QStringLiteral("/values.xml")).toInt(), 1);
    QCOMPARE(gets.value(QStringLiteral("/setup.xml")).toInt(), 1);
}

void TestDeviceList::switchedOffDeviceFailsAfterTwoPasses()
{
    TWindowFixture fixture;
    // Nothing listens there: every read is refused.
    fixture.tree()->addDevice(QStringLiteral("127.0.0.30"), 80, QString(), QString());
    TDeviceItem* row = fixture.row(QStringLiteral("127.0.0.30"));
    QTRY_COMPARE_WITH_TIMEOUT(row->ctx->status(), TDeviceItemCtx::stSearchFailed, readTimeoutMs);
    QVERIFY2(row->text(6).startsWith(QLatin1String("Failed - ")), qPrintable(row->text(6)));
    QVERIFY(row->text(6).size() > 9);
    QCOMPARE(row->checkState(0), Qt::Unchecked);
    QCOMPARE(row->foreground(1).color(), QColor(QStringLiteral("red")));
    QVERIFY(fixture.history(QStringLiteral("127.0.0.30")).contains(QStringLiteral("Waiting for new pass (2/2)...")));
    QCOMPARE(fixture.statusText(), QStringLiteral("Searching devices... 1 supported device(s) from all 0 found, 1 "
                                                  "device(s) filtered and displayed"));
}

void TestDeviceList::unknownModelDisappears()
{
    TSimulatorProcess simulator(scenario({
        QJsonObject{{QStringLiteral("address"), QStringLiteral("127.0.0.40")}, {QStringLiteral("model"), 1}},
        device("127.0.0.41", "KESTRION", "Known", "1.0.0"),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    fixture.child<QRadioButton>("LoadListRadioButton")->click();
    const QString list = fixture.writeFile(QStringLiteral("mixed.txt"), "127.0.0.40\n127.0.0.41\n");
    fixture.globalData()->setListFilename(list);
    fixture.window()->loadList(list);
    QCOMPARE(fixture.tree()->topLevelItemCount(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.tree()->topLevelItemCount(), 1, readTimeoutMs);
    QVERIFY(fixture.row(QStringLiteral("127.0.0.41")));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(),
                              QStringLiteral("Loading devices... 1 supported device(s) from all 2 loaded, 1 "
                                             "device(s) filtered and displayed"),
                              readTimeoutMs);
    // The removed row does not keep the window busy.
    QVERIFY(!fixture.globalData()->processRunning());
    QCOMPARE(fixture.window()->cursor().shape(), Qt::ArrowCursor);
}

void TestDeviceList::udpSearchScreensAndCounts()
{
    // Zlm-Ostrel and Corvane2 are not in the test catalogue.
    TSimulatorProcess simulator(scenario({
        device("127.0.0.50", "KESTRION", "Old", "1.9.0"),
        device("127.0.0.51", "KESTRION", "New", "2.1.0"),
        device("127.0.0.52", "BRISCA", "Cold store", "1.8.0"),
        device("127.0.0.53", "ZLM_OSTREL", "Pump", "3.0.0"),
        device("127.0.0.54", "CORVANE", "Meter", "2.9.5"),
    }));
    QVERIFY(simulator.isReady());
    TWindowFixture fixture;
    fixture.child<QLineEdit>("FilterLineEdit")->setText(QStringLiteral("2.0"));
    auto* search = fixture.child<QPushButton>("UdpSearchPushButton");
    search->click();
    QCOMPARE(fixture.statusText(), QStringLiteral("Searching devices..."));
    QVERIFY(!search->isEnabled());
    QCOMPARE(fixture.window()->cursor().shape(), Qt::WaitCursor);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.statusText(),
                              QStringLiteral("Searching devices... 3 supported device(s) from all 5 found, 2 "
                                             "device(s) filtered and displayed"),
                              readTimeoutMs);
    QVERIFY(search->isEnabled());
    QCOMPARE(fixture.window()->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(fixture.tree()->topLevelItemCount(), 3);
    TDeviceItem* fresh = fixture.row(QStringLiteral("127.0.0.51"));
    QVERIFY(fresh->isHidden());
    TDeviceItem* old = fixture.row(QStringLiteral("127.0.0.50"));
    QCOMPARE(old->text(1), QStringLiteral("Old"));
    QCOMPARE(old->text(3), QStringLiteral("1.9.0"));
    QCOMPARE(old->text(6), QStringLiteral("Successful"));
    QCOMPARE(old->ctx->status(), TDeviceItemCtx::stFound);
    QCOMPARE(old->ctx->device->deviceType, 3);
    QVERIFY(!fixture.row(QStringLiteral("127.0.0.53")));
}

void TestDeviceList::closingTheListEndsTheBusyState()
{
    TWindowFixture fixture;
    fixture.child<QRadioButton>("LoadListRadioButton")->click();
    const QString list = fixture.writeFile(QStringLiteral("off.txt"), "127.0.0.31\n");
    fixture.globalData()->setListFilename(list);
    fixture.window()->loadList(list);
    QVERIFY(fixture.globalData()->processRunning());
    fixture.child<QPushButton>("CloseListPushButton")->click();
    QCOMPARE(fixture.tree()->topLevelItemCount(), 0);
    QVERIFY(!fixture.globalData()->processRunning());
    QCOMPARE(fixture.window()->cursor().shape(), Qt::ArrowCursor);
}

void TestDeviceList::startButtonRuleAndMenuChecks()
{
    TWindowFixture fixture;
    auto* start = fixture.child<QPushButton>("StartPushButton");
    auto* file = fixture.child<QLineEdit>("FwFileLineEdit");
    auto* family = fixture.child<TFilterComboBox>("FilterComboBox");
    QVERIFY(!start->isEnabled());
    file->setText(QStringLiteral("/tmp/fw.zlm"));
    QVERIFY(!start->isEnabled()); // family "All"
    family->setCurrentIndex(1);
    // A firmware file without a version to verify against is not enough, and the tip says why.
    QVERIFY(!start->isEnabled());
    QVERIFY2(start->toolTip().contains(QLatin1String("version")), qPrintable(start->toolTip()));
    auto* version = fixture.child<QLineEdit>("FwVerLineEdit");
    version->setText(QStringLiteral("2.0.0"));
    QVERIFY(start->isEnabled());
    QVERIFY(start->toolTip().isEmpty());
    QCOMPARE(fixture.globalData()->firmwareFilename(), QStringLiteral("/tmp/fw.zlm"));
    file->clear();
    QVERIFY(!start->isEnabled());
    file->setText(QStringLiteral("/tmp/SETUP.XML"));
    QVERIFY(fixture.globalData()->firmwareIsSetup());
    // A setup needs no version: only the warning of its read-back says what was checked.
    version->clear();
    QVERIFY(start->isEnabled());
    version->setText(QStringLiteral("2.0.0"));
    fixture.globalData()->setProcessRunning(true);
    file->setText(QStringLiteral("/tmp/fw2.zlm"));
    QVERIFY(!start->isEnabled());
    fixture.globalData()->setProcessRunning(false);

    // Choosing a family with the download source selected clears the file and version.
    fixture.child<QRadioButton>("DownloadFwRadioButton")->click();
    QVERIFY(fixture.child<QPushButton>("DownloadFwPushButton")->isEnabled());
    QVERIFY(!fixture.child<QPushButton>("OpenFwPushButton")->isEnabled());
    fixture.child<QLineEdit>("FwVerLineEdit")->setText(QStringLiteral("2.0"));
    family->setCurrentIndex(2);
    QVERIFY(file->text().isEmpty());
    QVERIFY(fixture.globalData()->firmwareVersion().isEmpty());
    family->setCurrentIndex(0);
    QVERIFY(!fixture.child<QPushButton>("DownloadFwPushButton")->isEnabled());

    // Ctrl+O while the search source is selected explains itself and opens nothing.
    QString shown;
    QTimer::singleShot(0, [&shown]() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->windowTitle() + QLatin1Char('|') + box->text();
            box->accept();
        }
    });
    auto* open = fixture.child<QAction>("actionOpen");
    QCOMPARE(open->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    open->trigger();
    QCOMPARE(shown,
             QStringLiteral("Information|Operation is not allowed. Select 'Load List from File' and try it again."));

    fixture.child<QRadioButton>("LoadListRadioButton")->click();
    QVERIFY(fixture.child<QPushButton>("OpenListPushButton")->isEnabled());
    QVERIFY(!fixture.child<QPushButton>("UdpSearchPushButton")->isEnabled());
    fixture.child<QRadioButton>("UdpSearchRadioButton")->click();
    QVERIFY(!fixture.child<QPushButton>("OpenListPushButton")->isEnabled());
    QVERIFY(fixture.child<QPushButton>("UdpSearchPushButton")->isEnabled());
}

void TestDeviceList::shippedWaitsAreTheDocumentedOnes()
{
    QCOMPARE(TDeviceItemCtx::firstReadDelayMs, 1000);
    QCOMPARE(TDeviceItemCtx::passDelayMs, 10000);
    QCOMPARE(TDeviceItemCtx::preVerifyDelayMs, 2000);
    QCOMPARE(TDeviceItemCtx::flashDelayMs, 18000);
    QCOMPARE(TDeviceItemCtx::saveDelayMs, 2000);
    QCOMPARE(TDeviceItemCtx::uploadFinishTimeoutMs, 30000);
    QCOMPARE(TDeviceItemCtx::uploadStallTimeoutMs, 30000);
    QCOMPARE(TDeviceItemCtx::searchPassLimit, 2);
    QCOMPARE(TDeviceItemCtx::verifyPassLimit, 10);
}

QTEST_MAIN(TestDeviceList)
#include "tst_DeviceList.moc"
