#pragma once

#include <cstdint>
#include <memory>

namespace zlmutils {

// UTC minus local time in seconds, daylight saving included (-3600 one hour east of
// UTC in winter, 18000 five hours west without daylight saving).
std::int64_t ZoneOffset();

// "Now" as seconds since 1970 UTC. The time is captured once, when the object is built,
// so repeated calls agree; build a new object for a new reading.
class TUnixTime
{
public:
    // A source of the time; the SDK has one, TUtcTime.
    class TTime
    {
    public:
        virtual std::int64_t Value() const = 0;
        // Local wall-clock time expressed as seconds.
        virtual std::int64_t LocalValue() const = 0;
        virtual ~TTime() = default;
    };

    class TUtcTime : public TTime
    {
    public:
        TUtcTime();
        std::int64_t Value() const override;
        std::int64_t LocalValue() const override;

    private:
        std::int64_t m_time;
    };

    TUnixTime();
    virtual ~TUnixTime();

    std::int64_t Value() const;
    std::int64_t LocalValue() const;

private:
    std::unique_ptr<TTime> m_source;
};

} // namespace zlmutils
