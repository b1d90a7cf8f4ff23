// The fault switch of the file layer; shared by both builds.
#include "platform/file_faults.h"

#include <mutex>

namespace Platform::FileFaults {
namespace {

// The mutex guards every field here; g_armed lies outside it so that Check can skip the lock while
// disarmed.
struct State {
    std::mutex mutex;
    uint64_t failAt = 0;
    uint64_t calls = 0;
    DWORD error = ERROR_SUCCESS;
    unsigned operations = 0;
    bool sticky = false;
    unsigned failed = 0;
    unsigned failedAll = 0;
};

State& TheState() {
    // Built on first use, so callers do not depend on the initialization order of other statics.
    static State state;
    return state;
}

}  // namespace

namespace Detail {

std::atomic<bool> g_armed{false};

DWORD CheckArmed(Operation operation) {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Disarm clears the mask, so a thread that still saw g_armed set neither counts nor fails
    // here.
    if ((state.operations & operation) == 0) {
        return ERROR_SUCCESS;
    }
    const uint64_t call = ++state.calls;
    // With failAt 3, calls 1 and 2 pass and call 3 fails; call 4 passes unless sticky is set.
    if (state.failAt == 0 || call < state.failAt || (call > state.failAt && !state.sticky)) {
        return ERROR_SUCCESS;
    }
    if (state.failed == 0) {
        state.failed = operation;
    }
    state.failedAll |= operation;
    return state.error;
}

}  // namespace Detail

void Arm(uint64_t failAt, DWORD error, unsigned operations, bool sticky) {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failAt = failAt;
    state.calls = 0;
    state.error = error;
    state.operations = operations;
    state.sticky = sticky;
    state.failed = 0;
    state.failedAll = 0;
    // Relaxed order is enough because CheckArmed reads the settings under the mutex.
    Detail::g_armed.store(true, std::memory_order_relaxed);
}

void Disarm() {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    Detail::g_armed.store(false, std::memory_order_relaxed);
    // The call count and failure records stay readable until the next Arm resets them.
    state.operations = 0;
}

uint64_t Calls() {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.calls;
}

unsigned FailedOperation() {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.failed;
}

}  // namespace Platform::FileFaults

namespace Platform::FileFaults {

unsigned FailedOperations() {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.failedAll;
}

}  // namespace Platform::FileFaults
