/*
 * Builds the JSON device scenarios and firmware images that the run tests use, and fills the
 * window's family and firmware fields the way an operator would.
 */
#include "TRunScenario.h"

#include "TFilterComboBox.h"
#include "TWindowFixture.h"

#include <QLineEdit>

QJsonObject TRunScenario::device(const QString& AAddress, const QString& AFamily, const QJsonObject& AExtra)
{
    QJsonObject entry{{QStringLiteral("address"), AAddress},
                      {QStringLiteral("family"), AFamily},
                      {QStringLiteral("version"), QStringLiteral("1.0.0")}};
    // Keys in AExtra replace the defaults, e.g. {"version": "2.0.0"} overrides 1.0.0.
    for (auto it = AExtra.begin(); it != AExtra.end(); ++it)
        entry.insert(it.key(), it.value());
    return entry;
}

QJsonObject TRunScenario::scenario(const QJsonArray& ADevices, const QJsonObject& AStorage)
{
    QJsonObject result{
        {QStringLiteral("defaults"),
         QJsonObject{{QStringLiteral("port"), 80}, {QStringLiteral("flashMs"), 300}, {QStringLiteral("saveMs"), 100}}},
        {QStringLiteral("devices"), ADevices}};
    // With an empty AStorage the "storage" key is left out entirely.
    if (!AStorage.isEmpty())
        result.insert(QStringLiteral("storage"), AStorage);
    return result;
}

QByteArray TRunScenario::image(const char* AVersion, int ASize)
{
    QByteArray data = QByteArrayLiteral("ZLMFW version=") + AVersion + '\n';
    data.reserve(ASize);
    // Filler bytes follow the header line up to ASize; the byte at index i is (i * 131) & 0xff,
    // e.g. i = 20 gives 2620 & 255 = 60. When ASize is shorter than the header, the header stays
    // whole.
    for (int i = data.size(); i < ASize; ++i)
        data.append(char((unsigned(i) * 131u) & 0xffu));
    return data;
}

void TRunScenario::chooseFamily(TWindowFixture& AFixture, const char* AText)
{
    auto* family = AFixture.child<TFilterComboBox>("FilterComboBox");
    // An AText that matches no entry gives findText's -1 as the index.
    family->setCurrentIndex(family->findText(QLatin1String(AText)));
}

void TRunScenario::chooseFirmware(TWindowFixture& AFixture, const QString& APath, const QString& AVersion)
{
    AFixture.child<QLineEdit>("FwFileLineEdit")->setText(APath);
    AFixture.child<QLineEdit>("FwVerLineEdit")->setText(AVersion);
}

QString TRunScenario::finished(int AProcessed, int AFailed)
{
    // finished(3, 1) gives "Processing 3 device(s)... finished, failed 1 device(s)".
    return QStringLiteral("Processing %1 device(s)... finished, failed %2 device(s)").arg(AProcessed).arg(AFailed);
}
