#include "FirmwareVersion.h"

#include <QTest>

class TestFirmwareVersion : public QObject
{
    Q_OBJECT

private slots:
    void compare_data();
    void compare();
    void fromFileName_data();
    void fromFileName();
};

void TestFirmwareVersion::compare_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<int>("expected");

    QTest::newRow("newer at third part") << "1.2.3"
                                         << "1.2.4" << 3;
    QTest::newRow("older at second part") << "1.2.3"
                                          << "1.1.9" << -2;
    QTest::newRow("numeric, not text order") << "2.0"
                                             << "10.0" << 1;
    QTest::newRow("equal") << "1.2"
                           << "1.2" << 0;
    QTest::newRow("longer candidate is newer") << "1.2"
                                               << "1.2.0" << 3;
    QTest::newRow("longer reference is older") << "1.2.0"
                                               << "1.2" << -3;
    QTest::newRow("letters count as 0") << "1.2a"
                                        << "1.0" << 0;
    QTest::newRow("empty reference") << ""
                                     << "1.0" << -1;
    QTest::newRow("empty candidate") << "1.0"
                                     << "" << -1;
    QTest::newRow("both empty") << ""
                                << "" << -1;
    QTest::newRow("empty middle part") << "1..2"
                                       << "1.0.2" << 0;
    QTest::newRow("trailing dot") << "5"
                                  << "5." << 2;
    QTest::newRow("beyond 32 bits counts as 0") << "1.0"
                                                << "1.99999999999" << 0;
    QTest::newRow("negative part") << "1.0"
                                   << "1.-1" << -2;
}

void TestFirmwareVersion::compare()
{
    QFETCH(QString, reference);
    QFETCH(QString, candidate);
    QFETCH(int, expected);
    QCOMPARE(compareFirmwareVersions(reference, candidate), expected);
}

void TestFirmwareVersion::fromFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("storage name") << "brisca-fw_2.1.0.zlm"
                                  << "2.1.0";
    QTest::newRow("with its folder") << "/home/tech/fw/1.5/kestrion_2.0.0.zld"
                                     << "2.0.0";
    QTest::newRow("two parts") << "talvo_4.2.zlm"
                               << "4.2";
    QTest::newRow("glued to a letter") << "pendra-v3.10.2.zlm"
                                       << "3.10.2";
    QTest::newRow("suffix after the number") << "brisca_2.1.0.beta.zlm"
                                             << "2.1.0";
    QTest::newRow("the last number counts") << "brisca2.0_to_2.1.5.zlm"
                                            << "2.1.5";
    QTest::newRow("no dotted number") << "kestrion_latest.zlm"
                                      << "";
    QTest::newRow("a bare number is no version") << "model3_build42.zlm"
                                                 << "";
    QTest::newRow("extension only") << ".zlm"
                                    << "";
}

void TestFirmwareVersion::fromFileName()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(versionFromFileName(name), expected);
}

QTEST_APPLESS_MAIN(TestFirmwareVersion)
#include "tst_FirmwareVersion.moc"
