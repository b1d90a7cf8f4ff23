// Critical sections and interlocked operations.
#include <atomic>
#include <mutex>

#include "platform/win32.h"

namespace {

std::recursive_mutex* MutexOf(LPCRITICAL_SECTION cs) {
    return static_cast<std::recursive_mutex*>(cs->impl);
}

std::atomic_ref<LONG> Atomic(LONG volatile* value) {
    // Every access to an interlocked variable goes through these functions, so
    // treating it as atomic storage is sound.
    return std::atomic_ref<LONG>(*const_cast<LONG*>(value));
}

}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->impl = new std::recursive_mutex();
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    MutexOf(cs)->lock();
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    return MutexOf(cs)->try_lock() ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    MutexOf(cs)->unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete MutexOf(cs);
    cs->impl = nullptr;
}

LONG WINAPI InterlockedIncrement(LONG volatile* value) {
    // Atomic arithmetic wraps; the adjustment after it must wrap as well.
    return static_cast<LONG>(static_cast<ULONG>(Atomic(value).fetch_add(1)) + 1u);
}

LONG WINAPI InterlockedDecrement(LONG volatile* value) {
    return static_cast<LONG>(static_cast<ULONG>(Atomic(value).fetch_sub(1)) - 1u);
}

LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value) {
    return Atomic(target).exchange(value);
}

LONG WINAPI InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return Atomic(addend).fetch_add(value);
}

LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    Atomic(destination).compare_exchange_strong(comparand, exchange);
    return comparand;
}
