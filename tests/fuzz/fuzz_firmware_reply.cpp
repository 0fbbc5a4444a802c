// The firmware storage's script reply: the input is the reply body as received. A match must
// begin with the call byte for byte and name a non-empty dotted version and a non-empty URL
// that both stand in the body, decoded as UTF-8, where the pattern puts them.
#include "FuzzCheck.h"

#include "TFirmwareStorage.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize)
{
    const QByteArray received(reinterpret_cast<const char*>(AData), static_cast<qsizetype>(ASize));
    const std::optional<TFirmwareStorage::TLatestFirmware> latest = TFirmwareStorage::matchScriptReply(received);
    if (!latest)
        return 0;
    // The decoder would hide a leading byte-order mark: the bytes themselves must start right.
    ZLM_FUZZ_CHECK(received.startsWith("finishLatestFWDetection(\""));
    const QString body = QString::fromUtf8(received);
    const QString head = QStringLiteral("finishLatestFWDetection(\"");
    ZLM_FUZZ_CHECK(body.startsWith(head));
    ZLM_FUZZ_CHECK(!latest->version.isEmpty() && !latest->url.isEmpty());
    for (const QChar c : latest->version)
        ZLM_FUZZ_CHECK(c == QLatin1Char('.') || (c >= QLatin1Char('0') && c <= QLatin1Char('9')));
    ZLM_FUZZ_CHECK(body.mid(head.size(), latest->version.size()) == latest->version);
    ZLM_FUZZ_CHECK(body.mid(head.size() + latest->version.size(), 2) == QLatin1String("\","));
    // Then optional white space, a quote, and the URL: the longest text that still ends in a
    // quote and a closing parenthesis.
    qsizetype at = head.size() + latest->version.size() + 2;
    while (at < body.size() &&
           (body.at(at) == QLatin1Char(' ') || (body.at(at) >= QLatin1Char('\t') && body.at(at) <= QLatin1Char('\r'))))
        ++at;
    ZLM_FUZZ_CHECK(body.mid(at, 1) == QLatin1String("\""));
    ZLM_FUZZ_CHECK(body.mid(at + 1, latest->url.size()) == latest->url);
    const qsizetype end = at + 1 + latest->url.size();
    ZLM_FUZZ_CHECK(body.mid(end, 2) == QLatin1String("\")"));
    ZLM_FUZZ_CHECK(body.indexOf(QLatin1String("\")"), end + 1) < 0);
    return 0;
}
