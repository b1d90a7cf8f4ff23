// The one clock behind GetTickCount64 and timeGetTime. Tests install a
// virtual clock so that trigger and pause periods pass without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform {

class IClock {
public:
    virtual uint64_t NowMilliseconds() = 0;  // monotonic, arbitrary epoch
protected:
    ~IClock() = default;
};

// Installs a clock (null restores the system's steady clock). Not owned.
void SetClock(IClock* clock);
uint64_t NowMilliseconds();

// A clock that moves only when told to; starts at a non-zero tick because 0
// means "not started" in several of the filter's fields.
class VirtualClock final : public IClock {
public:
    explicit VirtualClock(uint64_t startMs = 1'000'000) : now_(startMs) {}
    uint64_t NowMilliseconds() override;
    void Advance(uint64_t ms);
    void Set(uint64_t ms);

private:
    std::atomic<uint64_t> now_;
};

}  // namespace Platform
