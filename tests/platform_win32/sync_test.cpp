/*
 * Checks critical sections, interlocked arithmetic, the replaceable clock and the last error with
 * real threads. Each test joins its threads before it reads what they wrote, so the checks
 * themselves do not race. The counting tests use totals that come out short if a single update is
 * lost.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/win32.h"

namespace {

// Gives each test a section of its own; it must be free again by TearDown, which deletes it.
class CriticalSectionTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeCriticalSection(&cs_); }
    void TearDown() override { DeleteCriticalSection(&cs_); }
    CRITICAL_SECTION cs_{};
};

TEST_F(CriticalSectionTest, RecursiveOwnerKeepsOthersOut) {
    EnterCriticalSection(&cs_);
    EnterCriticalSection(&cs_);  // the owner may enter again
    // A successful try counts as an entry, so the section is now held three times and needs three
    // leaves.
    EXPECT_TRUE(TryEnterCriticalSection(&cs_));
    bool otherGotIn = true;
    // The try has to come from another thread, because the owner would get in.
    std::thread([&] { otherGotIn = TryEnterCriticalSection(&cs_) != FALSE; }).join();
    EXPECT_FALSE(otherGotIn);

    LeaveCriticalSection(&cs_);
    LeaveCriticalSection(&cs_);
    std::thread([&] { otherGotIn = TryEnterCriticalSection(&cs_) != FALSE; }).join();
    EXPECT_FALSE(otherGotIn);  // still held once

    LeaveCriticalSection(&cs_);
    std::thread([&] {
        otherGotIn = TryEnterCriticalSection(&cs_) != FALSE;
        if (otherGotIn) {
            // The thread that entered must also leave, or the section would still be held by a
            // finished thread when TearDown deletes it.
            LeaveCriticalSection(&cs_);
        }
    }).join();
    EXPECT_TRUE(otherGotIn);
}

TEST_F(CriticalSectionTest, ExcludesConcurrentWriters) {
    long counter = 0;  // plain data: the race detector watches it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&cs_);
                // The nested entry checks that the inner leave does not let another thread in
                // early.
                EnterCriticalSection(&cs_);
                ++counter;
                LeaveCriticalSection(&cs_);
                LeaveCriticalSection(&cs_);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
}

// Each round adds two and takes one away, so four threads of 10000 rounds leave 40000.
TEST(Interlocked, ConcurrentCountsAndExchanges) {
    LONG volatile value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&value);
                InterlockedIncrement(&value);
                InterlockedDecrement(&value);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The exchange calls return the value from before the change: 40000 is replaced by 7, then 7
    // grows to 10.
    EXPECT_EQ(InterlockedExchange(&value, 7), 40000);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 7);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 99), 10);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 10), 10);
    EXPECT_EQ(value, 1);
}

// LONG has 32 bits: one past 2147483647 is -2147483648, and one step back returns to the maximum.
TEST(Interlocked, ResultsWrapAtTheEnds) {
    LONG volatile value = std::numeric_limits<LONG>::max();
    EXPECT_EQ(InterlockedIncrement(&value), std::numeric_limits<LONG>::min());
    EXPECT_EQ(InterlockedDecrement(&value), std::numeric_limits<LONG>::max());
}

TEST(ClockThreads, ReadersSeeAMonotonicVirtualClock) {
    Platform::VirtualClock clock;
    // Installed before the readers start, and removed after they are joined because the clock is a
    // local variable.
    Platform::SetClock(&clock);
    std::vector<std::thread> readers;
    // Each reader writes its own element, so the array needs no lock.
    bool monotonic[3] = {true, true, true};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            ULONGLONG last = GetTickCount64();
            for (int i = 0; i < 20000; ++i) {
                const ULONGLONG now = GetTickCount64();
                monotonic[r] = monotonic[r] && now >= last;
                last = now;
                (void)timeGetTime();
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        clock.Advance(1);
    }
    for (auto& t : readers) {
        t.join();
    }
    Platform::SetClock(nullptr);
    for (const bool m : monotonic) {
        EXPECT_TRUE(m);
    }
    // The clock starts at 1000000 and moves only by Advance, here 20000 steps of one millisecond.
    EXPECT_EQ(clock.NowMilliseconds(), 1'000'000u + 20000u);
}

// The stand-in's thread-local code; on Windows the system keeps it, and the
// run time's thread start and join may set it.
#ifndef _WIN32
TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenByOther = 0;
    std::thread([&] {
        seenByOther = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    }).join();
    // A new thread starts with no error, and the code it sets must not reach this one.
    EXPECT_EQ(seenByOther, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
#endif

}  // namespace
