/*
 * Exercises events, threads and their handles through the Win32 calls: signalling and waiting,
 * exit codes, early closing and misuse of handles. A thread function gets either an event handle
 * or a pointer to a small struct on the test's stack. Results come back through that struct,
 * through events or as the exit code. A test therefore has to wait for the thread, or for its last
 * access, before the struct goes out of scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "platform/win32.h"

namespace {

// Waits on the event, then counts itself and reports through `done`.
struct Waiter {
    HANDLE event;
    HANDLE done;
    // Shared by all waiters of one test, hence the interlocked increment.
    LONG volatile* woken;
};

DWORD WINAPI WaitThenCount(LPVOID parameter) {
    auto* w = static_cast<Waiter*>(parameter);
    if (WaitForSingleObject(w->event, INFINITE) != WAIT_OBJECT_0) {
        // Turns a failed wait into an exit code that JoinAll reports.
        return 1;
    }
    // The count goes up before done is signalled, so a test that has seen done reads a count that
    // includes this thread.
    InterlockedIncrement(w->woken);
    SetEvent(w->done);
    return 0;
}

// All threads share the one Waiter, which must stay alive until JoinAll has returned.
std::vector<HANDLE> StartWaiters(Waiter* waiter, int count) {
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(CreateThread(nullptr, 0, &WaitThenCount, waiter, 0, nullptr));
        EXPECT_NE(threads.back(), nullptr);
    }
    return threads;
}

void JoinAll(const std::vector<HANDLE>& threads) {
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        // WaitThenCount returns 0 or 1, so a 99 left here means the call did not fill in code.
        DWORD code = 99;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 0u);
        EXPECT_TRUE(CloseHandle(t));
    }
}

TEST(Events, AutoResetConsumesTheSignalManualResetKeepsIt) {
    // The second argument picks manual reset, the third the first state: this event starts
    // signalled and a successful wait clears it.
    HANDLE autoEvent = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE manualEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(autoEvent, nullptr);
    ASSERT_NE(manualEvent, nullptr);

    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);  // created signalled
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);   // and consumed
    EXPECT_TRUE(SetEvent(autoEvent));
    EXPECT_TRUE(SetEvent(autoEvent));  // signals do not add up
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
    // Returns at once because the earlier wait left the signal in place; a consumed signal would
    // hang the test here.
    EXPECT_EQ(WaitForSingleObject(manualEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manualEvent));
    EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(CloseHandle(autoEvent));
    EXPECT_TRUE(CloseHandle(manualEvent));
}

TEST(Events, AutoResetWakesOneWaiterPerSignal) {
    LONG volatile woken = 0;
    // done resets itself too, so each wait on it uses up one report and the timed wait can catch a
    // second.
    Waiter waiter{CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr),
                  &woken};
    const std::vector<HANDLE> threads = StartWaiters(&waiter, 3);
    for (LONG round = 1; round <= 3; ++round) {
        ASSERT_TRUE(SetEvent(waiter.event));
        ASSERT_EQ(WaitForSingleObject(waiter.done, INFINITE), WAIT_OBJECT_0);
        // No second waiter follows the same signal.
        EXPECT_EQ(WaitForSingleObject(waiter.done, 100), WAIT_TIMEOUT);
        EXPECT_EQ(woken, round);
    }
    // Each of the three rounds has released one thread, so all three can end.
    JoinAll(threads);
    CloseHandle(waiter.event);
    CloseHandle(waiter.done);
}

TEST(Events, ManualResetReleasesAllWaiters) {
    LONG volatile woken = 0;
    Waiter waiter{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  &woken};
    const std::vector<HANDLE> threads = StartWaiters(&waiter, 4);
    // A thread that reaches its wait after this still passes, as the signal stays; the test need
    // not check that all are waiting.
    ASSERT_TRUE(SetEvent(waiter.event));
    JoinAll(threads);
    EXPECT_EQ(woken, 4);
    CloseHandle(waiter.event);
    CloseHandle(waiter.done);
}

TEST(Events, FiniteTimeoutsAreRealWaitsWhateverTheInjectedClock) {
    Platform::VirtualClock frozen;
    // The injected clock outlives this call, so it is taken back below before frozen goes out of
    // scope.
    Platform::SetClock(&frozen);  // must not stall or shorten the wait
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    Platform::SetClock(nullptr);
    CloseHandle(event);
}

DWORD WINAPI BlockUntilReleased(LPVOID parameter) {
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    // Differs from 0 and STILL_ACTIVE, so the test can tell that the exit code came from here.
    return 42;
}

TEST(Threads, WaitUntilTheThreadEndsAndReadItsExitCode) {
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &BlockUntilReleased, release, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());

    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 10), WAIT_TIMEOUT);

    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);

    EXPECT_TRUE(CloseHandle(thread));
    // The first close gave the handle up, so closing it or waiting on it again must fail.
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
    CloseHandle(release);
}

struct IdProbe {
    DWORD seen = 0;
};

DWORD WINAPI RecordThreadId(LPVOID parameter) {
    static_cast<IdProbe*>(parameter)->seen = GetCurrentThreadId();
    return 0;
}

TEST(Threads, ReportedIdIsTheThreadsOwn) {
    IdProbe probe;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &RecordThreadId, &probe, 0, &id);
    // Once the thread has ended, probe.seen can be read without a lock and probe is no longer in
    // use.
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(probe.seen, id);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
    CloseHandle(thread);
}

struct Relay {
    HANDLE go;
    HANDLE done;
};

DWORD WINAPI WaitThenSignal(LPVOID parameter) {
    auto* relay = static_cast<Relay*>(parameter);
    WaitForSingleObject(relay->go, INFINITE);
    SetEvent(relay->done);
    return 0;
}

TEST(Threads, ClosingARunningThreadsHandleLetsItRunOn) {
    // The thread reads relay before it signals done, so waiting for done is enough to let relay go
    // out of scope.
    Relay relay{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, &WaitThenSignal, &relay, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Closed before go is set, so the thread cannot have finished yet; done then proves that it
    // carried on.
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(relay.go);
    EXPECT_EQ(WaitForSingleObject(relay.done, INFINITE), WAIT_OBJECT_0);
    // The handles stay open: the detached thread may still be leaving SetEvent.
}

struct CloseDuringWait {
    HANDLE started;
    HANDLE target;
    DWORD result;
};

DWORD WINAPI WaitBriefly(LPVOID parameter) {
    auto* c = static_cast<CloseDuringWait*>(parameter);
    SetEvent(c->started);
    // The limit of 100 ms ends the wait even if closing the event does not.
    c->result = WaitForSingleObject(c->target, 100);
    return 0;
}

TEST(Threads, ClosingAnEventWhileWaitedOnIsSafe) {
    CloseDuringWait c{CreateEventA(nullptr, TRUE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    HANDLE thread = CreateThread(nullptr, 0, &WaitBriefly, &c, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(c.started, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(c.target));
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // started is signalled before the wait begins, so the close may come first or during the wait;
    // both outcomes are accepted.
    EXPECT_TRUE(c.result == WAIT_TIMEOUT || c.result == WAIT_FAILED) << c.result;
    CloseHandle(thread);
    CloseHandle(c.started);
}

TEST(Handles, WrongOrStaleHandlesFailWithInvalidHandle) {
    int notAHandle = 0;
    HANDLE closedEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(closedEvent);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
#ifdef _WIN32
    // Windows reuses handle values and -1 names the current process: only null is surely wrong.
    (void)notAHandle;
    const HANDLE bad[] = {nullptr};
#else
    // Null, the address of a plain int, a closed event and -1: a handle has to be recognized as
    // bad by its value.
    const HANDLE bad[] = {nullptr, &notAHandle, closedEvent, reinterpret_cast<HANDLE>(-1)};
#endif
    for (HANDLE h : bad) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(h));
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // An event is not a thread.
    DWORD code = 0;
    // A live handle of the wrong kind counts as invalid too.
    EXPECT_FALSE(GetExitCodeThread(event, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

// What the stand-in does not offer; Windows offers it all.
#ifndef _WIN32
TEST(Threads, RejectedCreations) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateThread(nullptr, 0, &RecordThreadId, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    // A name for the event is refused with a null handle, as is a suspended start above.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
#endif

// Nothing to compare: the test passes when both calls return.
TEST(Threads, SleepZeroReturns) {
    Sleep(0);
    Sleep(1);
}

}  // namespace
