// Events and threads behind type-checked handles.
//
// A handle is a number from the table of open handles, never reused and never
// dereferenced: a closed, stale or foreign handle fails with
// ERROR_INVALID_HANDLE instead of touching freed memory or another object. The table
// holds shared owners, so a wait that is in progress keeps its object alive
// when another thread closes the handle, as the kernel does on Windows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/win32.h"

namespace {

class KernelObject {
public:
    enum class Kind { Event, Thread };
    static constexpr uint32_t kMagic = 0x4A424F4Bu;  // "KOBJ"

    explicit KernelObject(Kind kind) : kind_(kind) {}
    virtual ~KernelObject() { magic_ = 0; }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    bool Valid() const { return magic_ == kMagic; }
    Kind kind() const { return kind_; }
    // Blocks until signalled or until the timeout (INFINITE: never) passes.
    virtual bool Wait(DWORD milliseconds) = 0;

private:
    uint32_t magic_ = kMagic;
    const Kind kind_;
};

// Waits on cv until ready() holds, for at most milliseconds (INFINITE: no limit).
template <typename Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD milliseconds,
             Ready ready) {
    if (milliseconds == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

class Event final : public KernelObject {
public:
    Event(bool manualReset, bool signalled)
        : KernelObject(Kind::Event), manualReset_(manualReset), signalled_(signalled) {}

    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        // An auto-reset event releases exactly one waiter; the one woken
        // consumes the signal under the lock.
        if (manualReset_) {
            cv_.notify_all();
        } else {
            cv_.notify_one();
        }
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

    bool Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!WaitFor(cv_, lock, milliseconds, [this] { return signalled_; })) {
            return false;
        }
        if (!manualReset_) {
            signalled_ = false;
        }
        return true;
    }

private:
    const bool manualReset_;
    bool signalled_;
    std::mutex mutex_;
    std::condition_variable cv_;
};

std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

DWORD AllocateThreadId() {
    DWORD id = g_nextThreadId.fetch_add(1);
    if (id == 0) {  // 0 is never a thread's id
        id = g_nextThreadId.fetch_add(1);
    }
    return id;
}

class Thread final : public KernelObject {
public:
    Thread() : KernelObject(Kind::Thread) {}
    ~Thread() override {
        // The last owner may be the thread itself, after its handle was
        // closed; a thread never joins itself.
        if (thread_.joinable()) {
            thread_.detach();
        }
    }

    static void Run(std::shared_ptr<Thread> self, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD id) {
        t_threadId = id;
        const DWORD code = start(parameter);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->exitCode_ = code;
        self->finished_ = true;
        self->cv_.notify_all();
    }

    void Start(std::thread thread) { thread_ = std::move(thread); }

    bool Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        return WaitFor(cv_, lock, milliseconds, [this] { return finished_; });
    }

    DWORD ExitCode() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_ ? exitCode_ : STILL_ACTIVE;
    }

    // The handle goes away: an ended thread is joined, a running one runs on
    // detached and releases its object when it ends.
    void Release() {
        bool finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished = finished_;
        }
        if (!thread_.joinable()) {
            return;
        }
        if (finished) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finished_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
};

class HandleTable {
public:
    HANDLE Add(std::shared_ptr<KernelObject> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Multiples of four from 0x1000 on, as Windows hands them out.
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000) + 4 * next_++);
        objects_.emplace(handle, std::move(object));
        return handle;
    }

    std::shared_ptr<KernelObject> Find(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = objects_.find(handle);
        if (it == objects_.end() || !it->second->Valid()) {
            return nullptr;
        }
        return it->second;
    }

    std::shared_ptr<KernelObject> Remove(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = objects_.find(handle);
        if (it == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<KernelObject> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    uintptr_t next_ = 0;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects_;
};

// Never destroyed: threads still running at exit may close their handles.
HandleTable& Handles() {
    static HandleTable* table = new HandleTable();
    return *table;
}

template <typename T>
std::shared_ptr<T> FindAs(HANDLE handle, KernelObject::Kind kind) {
    std::shared_ptr<KernelObject> object = Handles().Find(handle);
    if (!object || object->kind() != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

}  // namespace

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    if (name != nullptr && name[0] != '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);  // named events are not offered
        return nullptr;
    }
    return Handles().Add(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE event) {
    const auto object = FindAs<Event>(event, KernelObject::Kind::Event);
    if (!object) {
        return FALSE;
    }
    object->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
    const auto object = FindAs<Event>(event, KernelObject::Kind::Event);
    if (!object) {
        return FALSE;
    }
    object->Reset();
    return TRUE;
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/, SIZE_T /*stackSize*/,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD creationFlags,
                           DWORD* threadId) {
    if (start == nullptr || (creationFlags & CREATE_SUSPENDED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);  // suspended threads are not offered
        return nullptr;
    }
    auto object = std::make_shared<Thread>();
    const DWORD id = AllocateThreadId();
    try {
        object->Start(std::thread(&Thread::Run, object, start, parameter, id));
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) {
        *threadId = id;
    }
    return Handles().Add(std::move(object));
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const std::shared_ptr<KernelObject> object = Handles().Find(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    const auto object = FindAs<Thread>(thread, KernelObject::Kind::Thread);
    if (!object) {
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    const std::shared_ptr<KernelObject> object = Handles().Remove(handle);
    if (!object || !object->Valid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->kind() == KernelObject::Kind::Thread) {
        std::static_pointer_cast<Thread>(object)->Release();
    }
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD WINAPI GetCurrentThreadId() {
    if (t_threadId == 0) {
        t_threadId = AllocateThreadId();
    }
    return t_threadId;
}
