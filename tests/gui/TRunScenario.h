#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class TWindowFixture;

// Scenarios, images and choices that the run tests share.
class TRunScenario
{
public:
    // One simulated device at 1.0.0; AExtra adds or overrides keys.
    static QJsonObject device(const QString& AAddress, const QString& AFamily, const QJsonObject& AExtra = {});
    // Port 80, short flash and save outages.
    static QJsonObject scenario(const QJsonArray& ADevices, const QJsonObject& AStorage = {});
    // A firmware image that names its version in its first line, as the devices read it.
    static QByteArray image(const char* AVersion, int ASize);
    static void chooseFamily(TWindowFixture& AFixture, const char* AText);
    // The file and the expected version, as an operator types them.
    static void chooseFirmware(TWindowFixture& AFixture, const QString& APath, const QString& AVersion);
    static QString finished(int AProcessed, int AFailed);
};
