// The device list file: the input is a whole file, read line by line the way the window
// loads a list. Every device a line names is written back with format() through a text
// stream, as a saved list is, and that file must load into the same devices: a saved list
// reads back into the same rows.
#include "FuzzCheck.h"

#include "TDeviceListLine.h"

#include <QBuffer>
#include <QByteArray>
#include <QTextStream>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using TDevice = TDeviceListLine::TDevice;

std::vector<TDevice> load(QByteArray AFile)
{
    QBuffer file(&AFile);
    file.open(QIODevice::ReadOnly | QIODevice::Text);
    QTextStream stream(&file);
    std::vector<TDevice> devices;
    while (!stream.atEnd()) {
        const std::optional<TDevice> device = TDeviceListLine::parse(stream.readLine());
        if (!device)
            continue;
        ZLM_FUZZ_CHECK(!device->host.isEmpty());
        ZLM_FUZZ_CHECK(device->port >= 0 && device->port <= 65535);
        devices.push_back(*device);
    }
    return devices;
}

QByteArray save(const std::vector<TDevice>& ADevices)
{
    QByteArray bytes;
    QBuffer file(&bytes);
    file.open(QIODevice::WriteOnly | QIODevice::Text);
    QTextStream stream(&file);
    for (const TDevice& device : ADevices) {
        const QString line = TDeviceListLine::format(device);
        ZLM_FUZZ_CHECK(!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r')));
        stream << line << '\n';
    }
    stream.flush();
    return bytes;
}

// A UTF-16 list can hold an unpaired surrogate, which has no UTF-8 form: the saved list holds
// U+FFFD in its place. Text that is valid comes back unchanged.
QString wellFormed(const QString& AText)
{
    QString text;
    for (qsizetype i = 0; i < AText.size(); ++i) {
        const QChar c = AText.at(i);
        if (c.isHighSurrogate() && i + 1 < AText.size() && AText.at(i + 1).isLowSurrogate()) {
            text += c;
            text += AText.at(++i);
        } else {
            text += c.isSurrogate() ? QChar(QChar::ReplacementCharacter) : c;
        }
    }
    return text;
}

bool sameDevice(const TDevice& A, const TDevice& B)
{
    return wellFormed(A.host) == B.host && A.port == B.port && wellFormed(A.userName) == B.userName &&
           wellFormed(A.password) == B.password;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize)
{
    const std::vector<TDevice> loaded = load(QByteArray(reinterpret_cast<const char*>(AData), ASize));
    if (loaded.empty())
        return 0;
    const std::vector<TDevice> again = load(save(loaded));
    ZLM_FUZZ_CHECK(again.size() == loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i)
        ZLM_FUZZ_CHECK(sameDevice(loaded[i], again[i]));
    return 0;
}
