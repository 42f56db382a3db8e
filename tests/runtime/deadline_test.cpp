// The calling thread's call deadline: scopes, their nesting, the process
// default, and the duration words of the settings and tools.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "hwrt/Deadline.h"

namespace {

using android::hardware::CallClock;
using android::hardware::callDeadline;
using android::hardware::defaultCallTimeout;
using android::hardware::parseDuration;
using android::hardware::ScopedCallDeadline;
using android::hardware::setDefaultCallTimeout;
using namespace std::chrono_literals;

constexpr CallClock::time_point kNone = CallClock::time_point::max();

TEST(CallDeadlineScope, TheNearestDeadlineHoldsAndEachScopeRestoresTheOuterOne) {
    ASSERT_EQ(0ms, defaultCallTimeout());
    EXPECT_EQ(kNone, callDeadline());
    const CallClock::time_point far = CallClock::now() + 1h;
    const CallClock::time_point near = CallClock::now() + 1min;
    {
        ScopedCallDeadline outer(near);
        EXPECT_EQ(near, callDeadline());
        {
            ScopedCallDeadline later(far);  // never extends the outer one
            EXPECT_EQ(near, callDeadline());
            ScopedCallDeadline sooner(near - 1s);
            EXPECT_EQ(near - 1s, callDeadline());
        }
        EXPECT_EQ(near, callDeadline());
        // Each thread has its own.
        CallClock::time_point other{};
        std::thread([&] { other = callDeadline(); }).join();
        EXPECT_EQ(kNone, other);
    }
    EXPECT_EQ(kNone, callDeadline());
    {
        ScopedCallDeadline none(0ms);  // past at once
        EXPECT_LE(callDeadline(), CallClock::now());
    }
}

TEST(CallDeadlineScope, TheProcessDefaultAppliesOutsideEveryScope) {
    setDefaultCallTimeout(250ms);
    EXPECT_EQ(250ms, defaultCallTimeout());
    const CallClock::time_point before = CallClock::now();
    const CallClock::time_point d = callDeadline();
    EXPECT_GE(d, before + 250ms);
    EXPECT_LE(d, CallClock::now() + 250ms);
    {
        // A scope replaces the default, farther or nearer.
        ScopedCallDeadline longer(10s);
        EXPECT_GT(callDeadline(), CallClock::now() + 5s);
    }
    setDefaultCallTimeout(-5ms);
    EXPECT_EQ(0ms, defaultCallTimeout());
    EXPECT_EQ(kNone, callDeadline());
}

TEST(CallDeadlineScope, DurationsAreANumberWithItsUnitAndAtMostAnHour) {
    struct Case {
        const char* text;
        bool ok;
        std::chrono::microseconds value;
    };
    const Case cases[] = {
        {"250ms", true, 250ms},  {"5s", true, 5s},       {"1500us", true, 1500us}, {"0s", true, 0s},
        {"3600s", true, 1h},     {"3601s", false, 0us},  {"3600001ms", false, 0us}, {"5", false, 0us},
        {"s", false, 0us},       {"ms", false, 0us},     {"-1s", false, 0us},       {"1.5s", false, 0us},
        {" 5s", false, 0us},     {"5 s", false, 0us},    {"5m", false, 0us},        {"", false, 0us},
        {"99999999999999999999s", false, 0us},
    };
    for (const Case& c : cases) {
        std::chrono::microseconds got = 7us;
        EXPECT_EQ(c.ok, parseDuration(c.text, &got)) << c.text;
        EXPECT_EQ(c.ok ? c.value : 7us, got) << c.text;
    }
}

}  // namespace
