#include "TFilterComboBox.h"
#include "TFilterData.h"
#include "TGlobalData.h"

#include <QFile>
#include <QSet>
#include <QTest>

namespace {

QString fixture(const char* AName)
{
    return QStringLiteral(ZLM_TEST_DATA_DIR "/catalogue/") + QLatin1String(AName);
}

} // namespace

class TestFilterComboBox : public QObject
{
    Q_OBJECT

private slots:
    void entriesInFileOrder();
    void firstChildOfEachNameCounts();
    void modelIsDecimalOnly();
    void unusableFileLeavesBoxEmpty_data();
    void unusableFileLeavesBoxEmpty();
    void answersThroughGlobalData();
    void shippedCatalogueHasEveryFamilyModel();
};

void TestFilterComboBox::entriesInFileOrder()
{
    TFilterComboBox box(fixture("three-devices.xml"), nullptr);
    QCOMPARE(box.count(), 4);
    QCOMPARE(box.currentIndex(), 0);
    QCOMPARE(box.deviceDescription(0), QStringLiteral("All"));
    QCOMPARE(box.deviceDescription(1), QStringLiteral("First"));
    QCOMPARE(box.deviceDescription(2), QStringLiteral("Second"));
    QCOMPARE(box.deviceDescription(3), QStringLiteral("Third"));
    QVERIFY(box.deviceDescription(4).isEmpty());
    QVERIFY(box.deviceDescription(-1).isEmpty());
    QCOMPARE(box.currentFilter(), 0);
    QVERIFY(box.upgradePostUrl().isEmpty());
    QCOMPARE(box.itemData(0, Qt::UserRole).typeName(), "TFilterData");

    box.setCurrentIndex(1);
    QCOMPARE(box.currentFilter(), 3);
    QCOMPARE(box.firmwareJavascriptUrl(), QStringLiteral("http://s/1.js"));
    QCOMPARE(box.upgradePostUrl(), QStringLiteral("http://d/up1"));
    box.setCurrentIndex(2);
    QCOMPARE(box.currentFilter(), 15);
    QVERIFY(box.firmwareJavascriptUrl().isEmpty());
}

void TestFilterComboBox::firstChildOfEachNameCounts()
{
    TFilterComboBox box(fixture("three-devices.xml"), nullptr);
    box.setCurrentIndex(3);
    QCOMPARE(box.currentFilter(), 3);
    QCOMPARE(box.upgradePostUrl(), QStringLiteral("http://d/up3"));
    // Two entries share model 3: the lower index wins; "All" is never a match.
    QCOMPARE(box.deviceIndex(3), 1);
    QCOMPARE(box.deviceIndex(15), 2);
    QCOMPARE(box.deviceIndex(99), 0);
    QCOMPARE(box.deviceIndex(0), 0);
}

void TestFilterComboBox::modelIsDecimalOnly()
{
    TFilterComboBox box(fixture("odd-models.xml"), nullptr);
    QCOMPARE(box.count(), 4);
    // The first entry without a model is found for type 0 and filters like "All".
    QCOMPARE(box.deviceIndex(0), 1);
    box.setCurrentIndex(1);
    QCOMPARE(box.currentFilter(), 0);
    box.setCurrentIndex(2);
    QCOMPARE(box.currentFilter(), 0);
    QCOMPARE(box.deviceIndex(45), 3);
    QVERIFY(box.deviceDescription(3).isEmpty());
}

void TestFilterComboBox::unusableFileLeavesBoxEmpty_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("missing") << fixture("no-such-file.xml");
    QTest::newRow("malformed") << fixture("malformed.xml");
}

void TestFilterComboBox::unusableFileLeavesBoxEmpty()
{
    QFETCH(QString, file);
    TFilterComboBox box(file, nullptr);
    QCOMPARE(box.count(), 0);
    QCOMPARE(box.currentFilter(), 0);
    QCOMPARE(box.deviceIndex(3), 0);
    QVERIFY(box.deviceDescription(0).isEmpty());
    QVERIFY(box.upgradePostUrl().isEmpty());
    QVERIFY(box.firmwareJavascriptUrl().isEmpty());
}

void TestFilterComboBox::answersThroughGlobalData()
{
    TGlobalData data;
    TFilterComboBox box(fixture("three-devices.xml"), nullptr);
    connect(&data, &TGlobalData::deviceIndexSig, &box, &TFilterComboBox::deviceIndex);
    connect(&data, &TGlobalData::deviceDescriptionSig, &box, &TFilterComboBox::deviceDescription);
    connect(&data, &TGlobalData::currentFilterSig, &box, &TFilterComboBox::currentFilter);
    connect(&data, &TGlobalData::upgradePostUrlSig, &box, &TFilterComboBox::upgradePostUrl);
    box.setCurrentIndex(1);
    QCOMPARE(data.currentFilter(), 3);
    QCOMPARE(data.deviceIndex(15), 2);
    QCOMPARE(data.deviceDescription(data.deviceIndex(data.currentFilter())), QStringLiteral("First"));
    QCOMPARE(data.upgradePostUrl(), QStringLiteral("http://d/up1"));
}

void TestFilterComboBox::shippedCatalogueHasEveryFamilyModel()
{
    // Every model number the devices report with a known family.
    const QList<int> models = {3,  4,  6,  10, 11, 12, 13, 14, 21, 22, 23, 24, 25, 26, 34,
                               36, 39, 65, 66, 67, 68, 2,  15, 16, 17, 40, 69, 75, 76, 77,
                               33, 43, 51, 52, 70, 78, 91, 45, 55, 57, 58, 53, 54, 72, 73};
    QVERIFY(QFile::exists(TFilterComboBox::defaultCatalogueFile()));
    TFilterComboBox box;
    QCOMPARE(box.count(), int(models.size()) + 1);
    QSet<int> seen;
    for (int index = 1; index < box.count(); ++index) {
        box.setCurrentIndex(index);
        const int model = box.currentFilter();
        QVERIFY2(models.contains(model), qPrintable(QString::number(model)));
        QVERIFY(!seen.contains(model));
        seen.insert(model);
        QCOMPARE(box.deviceIndex(model), index);
        QVERIFY(!box.deviceDescription(index).isEmpty());
        QVERIFY(box.firmwareJavascriptUrl().startsWith(QLatin1String("http://")));
        QVERIFY(box.upgradePostUrl().startsWith(QLatin1String("http://")));
    }
}

QTEST_MAIN(TestFilterComboBox)
#include "tst_FilterComboBox.moc"
