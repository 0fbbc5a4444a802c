#include "TUnixTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

// Switches the process's zone for one test and back.
class TZone
{
public:
    explicit TZone(const char* AZone)
    {
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", AZone, 1);
        tzset();
    }
    ~TZone()
    {
        if (m_hadOld)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadOld;
    std::string m_old;
};

} // namespace

// UTC minus local time, daylight saving included. The last zone keeps daylight saving
// all year, so the answer does not depend on the date the test runs.
TEST(UnixTime, ZoneOffset)
{
    const struct
    {
        const char* zone;
        std::int64_t offset;
    } cases[] = {
        {"UTC0", 0}, {"EST5", 18000}, {"CET-1", -3600}, {"IST-5:30", -19800}, {"XST-1XDT,J1/0,J365/25", -7200},
    };
    for (const auto& item : cases) {
        TZone zone(item.zone);
        EXPECT_EQ(zlmutils::ZoneOffset(), item.offset) << item.zone;
        const zlmutils::TUnixTime now;
        EXPECT_EQ(now.LocalValue(), now.Value() - item.offset) << item.zone;
    }
}

// The time is captured once: a reading does not move while the clock does.
TEST(UnixTime, ValueIsCapturedAtConstruction)
{
    const std::int64_t before = std::time(nullptr);
    const zlmutils::TUnixTime reading;
    const std::int64_t first = reading.Value();
    EXPECT_GE(first, before);
    while (std::time(nullptr) == first)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reading.Value(), first);
    EXPECT_GT(zlmutils::TUnixTime().Value(), first);
}
