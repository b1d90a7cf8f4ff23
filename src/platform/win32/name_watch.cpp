// Open files told when they lose a name: one inotify instance and one thread
// for the process, running while any file is watched, so the streaming thread
// learns of a removed folder at its next sample from a flag, without a system
// call of its own per sample. The instance stays open between watches: closing
// one waits for the system to retire its marks, tens of milliseconds at the end
// of every recording.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/file.h"

namespace Platform {

struct File::NameWatch {
    int wd = -1;
    std::atomic<bool> changed{false};
};

namespace {

class NameWatcher {
public:
    static NameWatcher& Instance() {
        static NameWatcher watcher;
        return watcher;
    }

    ~NameWatcher() {
        std::lock_guard life(life_);
        bool running = false;
        {
            std::lock_guard lock(mutex_);
            running = thread_.joinable();
            if (running) {
                stopping_ = true;
                Wake();
            }
        }
        if (running) {
            thread_.join();
        }
        CloseDescriptors();
    }

    File::NameWatch* Add(int fd) {
        std::lock_guard life(life_);
        if (!thread_.joinable() && !Start()) {
            return nullptr;
        }
        // The descriptor's own link names the inode, whatever its path is now.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        {
            std::lock_guard lock(mutex_);
            const int wd = inotify_add_watch(inotify_, link.c_str(), IN_ATTRIB);
            if (wd >= 0) {
                auto* watch = new File::NameWatch;
                watch->wd = wd;
                watches_.emplace(wd, watch);
                return watch;
            }
        }
        StopIfIdle();
        return nullptr;
    }

    void Remove(File::NameWatch* watch) {
        std::lock_guard life(life_);
        {
            std::lock_guard lock(mutex_);
            auto [from, to] = watches_.equal_range(watch->wd);
            for (auto it = from; it != to; ++it) {
                if (it->second == watch) {
                    watches_.erase(it);
                    break;
                }
            }
            // Two opens of one file share the inode's watch.
            if (watches_.count(watch->wd) == 0) {
                inotify_rm_watch(inotify_, watch->wd);
            }
            delete watch;
        }
        StopIfIdle();
    }

    // Returns once every event the system queued before the call is handled.
    void Settle() {
        std::unique_lock lock(mutex_);
        if (!running_) {
            return;
        }
        const uint64_t ticket = ++requested_;
        Wake();
        settled_.wait(lock, [&] { return handled_ >= ticket || !running_; });
    }

private:
    bool Start() {
        std::lock_guard lock(mutex_);
        if (inotify_ < 0 || wake_ < 0) {
            CloseDescriptors();
            inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        } else {
            // What the last watches left queued (their removal) is told to nobody.
            alignas(inotify_event) char events[4096];
            while (::read(inotify_, events, sizeof events) > 0) {
            }
        }
        stopping_ = false;
        if (inotify_ >= 0 && wake_ >= 0) {
            try {
                thread_ = std::thread(&NameWatcher::Run, this);
                running_ = true;
                return true;
            } catch (...) {
            }
        }
        CloseDescriptors();
        return false;
    }

    // With life_ held: the thread ends with the last watch, so that none runs
    // on in a module that is unloaded.
    void StopIfIdle() {
        {
            std::lock_guard lock(mutex_);
            if (!watches_.empty() || !thread_.joinable()) {
                return;
            }
            stopping_ = true;
            Wake();
        }
        thread_.join();
        std::lock_guard lock(mutex_);
        running_ = false;
        settled_.notify_all();
    }

    void CloseDescriptors() {
        if (inotify_ >= 0) {
            ::close(inotify_);
        }
        if (wake_ >= 0) {
            ::close(wake_);
        }
        inotify_ = -1;
        wake_ = -1;
    }

    void Wake() {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void Run() {
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            // The wake-up is taken before the requests are read, and the
            // events after: a request counted here had its events queued.
            uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
            uint64_t target = 0;
            {
                std::lock_guard lock(mutex_);
                target = requested_;
            }
            alignas(inotify_event) char events[4096];
            ssize_t n;
            while ((n = ::read(inotify_, events, sizeof events)) > 0) {
                std::lock_guard lock(mutex_);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                    auto [from, to] = watches_.equal_range(e->wd);
                    for (auto it = from; it != to; ++it) {
                        it->second->changed.store(true, std::memory_order_release);
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            std::lock_guard lock(mutex_);
            handled_ = std::max(handled_, target);
            settled_.notify_all();
            if (stopping_) {
                return;
            }
        }
    }

    std::mutex life_;  // starting and stopping the thread; taken before mutex_
    std::mutex mutex_;
    std::condition_variable settled_;
    std::thread thread_;
    int inotify_ = -1;
    int wake_ = -1;
    bool running_ = false;  // the thread runs; under mutex_ (thread_ itself is life_'s)
    bool stopping_ = false;
    uint64_t requested_ = 0;
    uint64_t handled_ = 0;
    std::unordered_multimap<int, File::NameWatch*> watches_;
};

}  // namespace

void File::WatchName() {
    if (handle_ >= 0 && watch_ == nullptr) {
        watch_ = NameWatcher::Instance().Add(static_cast<int>(handle_));
    }
}

bool File::TakeNameChanged() {
    return watch_ != nullptr && watch_->changed.load(std::memory_order_acquire) &&
           watch_->changed.exchange(false, std::memory_order_acq_rel);
}

void File::StopWatchingName() {
    if (watch_ != nullptr) {
        NameWatcher::Instance().Remove(watch_);
        watch_ = nullptr;
    }
}

namespace Testing {
void SettleNameWatches() {
    NameWatcher::Instance().Settle();
}
}  // namespace Testing

}  // namespace Platform
