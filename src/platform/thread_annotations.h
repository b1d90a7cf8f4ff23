// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which field and which function needs or takes which lock
// (-Wthread-safety, `make test-thread-safety`). Other compilers see nothing.
//
// CCritSec is recursive, the analysis is not: a function that may be entered
// with its lock already held takes it in an outer entry and does its work in
// an inner one that REQUIRES it. ACQUIRED_BEFORE / ACQUIRED_AFTER state the
// lock order where both locks are in reach of one declaration.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// A guard that holds a lock for its scope.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(lock) THREAD_ANNOTATION(pt_guarded_by(lock))
#define ACQUIRED_BEFORE(...) THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock and returns holding it / lets go of a held lock.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it, or waits for a
// thread that does).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns the lock named.
#define RETURN_CAPABILITY(x) THREAD_ANNOTATION(lock_returned(x))
// Tells the analysis that the lock is held here (checked by no one).
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) THREAD_ANNOTATION(assert_shared_capability(x))
// For what the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Platform {

// A capability no thread takes: it stands for a rule over other locks, such
// as "either of two locks to read, both to write". Only the functions that
// keep the rule lend it, each under the locks the rule names.
class CAPABILITY("role") LockRole {
public:
    void LendShared() const ASSERT_SHARED_CAPABILITY(this) {}
    void Lend() const ASSERT_CAPABILITY(this) {}
};

}  // namespace Platform
