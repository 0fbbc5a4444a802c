// The device list file: the input is a whole file, read line by line the way the window
// loads a list. Every device a line names must be written back by format() as a line that
// reads back as the same device, so that a saved list loads into the same rows.
#include "FuzzCheck.h"

#include "TDeviceListLine.h"

#include <QBuffer>
#include <QByteArray>
#include <QTextStream>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

bool sameDevice(const TDeviceListLine::TDevice& A, const TDeviceListLine::TDevice& B)
{
    return A.host == B.host && A.port == B.port && A.userName == B.userName && A.password == B.password;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize)
{
    QByteArray bytes(reinterpret_cast<const char*>(AData), static_cast<qsizetype>(ASize));
    QBuffer file(&bytes);
    file.open(QIODevice::ReadOnly | QIODevice::Text);
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        const std::optional<TDeviceListLine::TDevice> device = TDeviceListLine::parse(line);
        if (!device)
            continue;
        ZLM_FUZZ_CHECK(!device->host.isEmpty());
        ZLM_FUZZ_CHECK(device->port >= 0 && device->port <= 65535);

        const QString written = TDeviceListLine::format(*device);
        ZLM_FUZZ_CHECK(!written.contains(QLatin1Char('\n')) && !written.contains(QLatin1Char('\r')));
        const std::optional<TDeviceListLine::TDevice> again = TDeviceListLine::parse(written);
        ZLM_FUZZ_CHECK(again.has_value());
        ZLM_FUZZ_CHECK(sameDevice(*device, *again));
    }
    return 0;
}
