// The process-wide clock behind GetTickCount64 and timeGetTime.
#include "platform/clock.h"

#include <chrono>

#include "platform/win32.h"

namespace Platform {
namespace {

std::atomic<IClock*> g_clock{nullptr};

uint64_t SteadyMilliseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

void SetClock(IClock* clock) {
    g_clock.store(clock, std::memory_order_release);
}

uint64_t NowMilliseconds() {
    IClock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock->NowMilliseconds() : SteadyMilliseconds();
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

ULONGLONG WINAPI GetTickCount64() {
    return Platform::NowMilliseconds();
}

// Wraps after 49.7 days, as on Windows: the low 32 bits of the same count.
DWORD WINAPI timeGetTime() {
    return static_cast<DWORD>(Platform::NowMilliseconds() & 0xFFFFFFFFu);
}
