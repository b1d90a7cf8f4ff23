// The process-wide clock on Windows. Without a test clock the tick counts are
// the system's own; with one, GetTickCount64 and timeGetTime (mapped onto the
// functions below by platform/win32.h) and NowMilliseconds all read it.
#include "platform/clock.h"

#include "platform/win32.h"

#undef GetTickCount64
#undef timeGetTime

namespace Platform {
namespace {

std::atomic<IClock*> g_clock{nullptr};

}  // namespace

void SetClock(IClock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

uint64_t NowMilliseconds() {
    IClock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock->NowMilliseconds() : ::GetTickCount64();
}

ULONGLONG TickCount64() {
    return NowMilliseconds();
}

// The multimedia timer has a finer grain than the tick count; a test clock
// gives the low 32 bits of its count, wrapping as timeGetTime does.
DWORD TimeGetTime() {
    IClock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? static_cast<DWORD>(clock->NowMilliseconds() & 0xFFFFFFFFu) : ::timeGetTime();
}

uint64_t VirtualClock::NowMilliseconds() {
    return now_.load(std::memory_order_acquire);
}

void VirtualClock::Advance(uint64_t ms) {
    now_.fetch_add(ms, std::memory_order_acq_rel);
}

void VirtualClock::Set(uint64_t ms) {
    now_.store(ms, std::memory_order_release);
}

}  // namespace Platform
