#include "TUnixTime.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace zlmutils {

std::int64_t ZoneOffset()
{
    const std::time_t now = std::time(nullptr);
    // Every device record asks, and the C library looks at the zone file again for each
    // answer. Within one second and one TZ setting the answer cannot change.
    const char* zoneSetting = std::getenv("TZ");
    const std::string zone = zoneSetting ? std::string("=") + zoneSetting : std::string();
    thread_local std::time_t cachedAt = -1;
    thread_local std::string cachedZone;
    thread_local std::int64_t cached = 0;
    if (now == cachedAt && zone == cachedZone)
        return cached;
    std::tm local{};
    localtime_r(&now, &local);
    // The UTC broken-down time read back as local standard time.
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::time_t asLocal = std::mktime(&utc);
    auto offset = static_cast<std::int64_t>(std::difftime(asLocal, now));
    if (local.tm_isdst > 0)
        offset -= 3600;
    cachedAt = now;
    cachedZone = zone;
    cached = offset;
    return offset;
}

TUnixTime::TUtcTime::TUtcTime() : m_time(static_cast<std::int64_t>(std::time(nullptr))) {}

std::int64_t TUnixTime::TUtcTime::Value() const
{
    return m_time;
}

std::int64_t TUnixTime::TUtcTime::LocalValue() const
{
    return m_time - ZoneOffset();
}

TUnixTime::TUnixTime() : m_source(std::make_unique<TUtcTime>()) {}

TUnixTime::~TUnixTime() = default;

std::int64_t TUnixTime::Value() const
{
    return m_source->Value();
}

std::int64_t TUnixTime::LocalValue() const
{
    return m_source->LocalValue();
}

} // namespace zlmutils
