// A plain (not recursive) mutex and its guard that the thread-safety analysis
// knows, for the leaf locks of the file layers.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace Platform {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds one mutex, or two taken together without a lock order (std::lock),
// for the guard's scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : first_(mutex) { first_.lock(); }
    MutexLock(Mutex& first, Mutex& second) ACQUIRE(first, second) : first_(first), second_(&second) {
        LockBoth();
    }
    ~MutexLock() RELEASE() {
        if (second_ != nullptr) {
            second_->unlock();
        }
        first_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    void LockBoth() NO_THREAD_SAFETY_ANALYSIS { std::lock(first_, *second_); }

    Mutex& first_;
    Mutex* second_ = nullptr;
};

}  // namespace Platform
