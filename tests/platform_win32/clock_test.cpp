/*
 * Checks that the Windows tick functions follow whichever clock SetClock installs, and that null
 * brings the steady clock back.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

struct ClockGuard {
    // Runs however the test ends, so a later test does not inherit the virtual clock.
    ~ClockGuard() { Platform::SetClock(nullptr); }
};

TEST(Clock, VirtualClockDrivesTickCountAndTimeGetTime) {
    ClockGuard guard;
    Platform::VirtualClock clock;
    EXPECT_NE(clock.NowMilliseconds(), 0u);  // 0 means "not started" to the filter
    Platform::SetClock(&clock);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(start, clock.NowMilliseconds());
    clock.Advance(5000);
    EXPECT_EQ(GetTickCount64(), start + 5000);
    EXPECT_EQ(timeGetTime(), static_cast<DWORD>(start + 5000));

    // timeGetTime is the low 32 bits of the same count and wraps with it.
    clock.Set(0x1'0000'0005ull);
    EXPECT_EQ(GetTickCount64(), 0x1'0000'0005ull);
    EXPECT_EQ(timeGetTime(), 5u);
    clock.Set(0xFFFF'FFFFull);
    EXPECT_EQ(timeGetTime(), 0xFFFF'FFFFu);
    // 0xFFFFFFFF + 1 is 0x100000000, whose low 32 bits are 0.
    clock.Advance(1);
    EXPECT_EQ(timeGetTime(), 0u);
}

TEST(Clock, NullRestoresTheSteadyClock) {
    Platform::VirtualClock clock(42);
    Platform::SetClock(&clock);
    EXPECT_EQ(Platform::NowMilliseconds(), 42u);
    Platform::SetClock(nullptr);
    const uint64_t a = GetTickCount64();
    const uint64_t b = GetTickCount64();
    EXPECT_NE(a, 42u);
    // Two readings may fall in the same millisecond, so equal values pass.
    EXPECT_GE(b, a);
}

}  // namespace
