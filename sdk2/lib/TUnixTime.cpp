#include "TUnixTime.h"

#include <ctime>

namespace zlmutils {

std::int64_t ZoneOffset()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The UTC broken-down time read back as local standard time.
    std::tm utc{};
    gmtime_r(&now, &utc);
    const std::time_t asLocal = std::mktime(&utc);
    auto offset = static_cast<std::int64_t>(std::difftime(asLocal, now));
    if (local.tm_isdst > 0)
        offset -= 3600;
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
