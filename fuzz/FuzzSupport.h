// What the fuzz targets share: a reader that turns the fuzzer's bytes into
// choices and values, a scratch folder of the process, and the recorder made
// in-process as a host would make it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "HostKit.h"
#include "clipstore/AviFile.h"
#include "module/ZFileWriterApp.h"

namespace Fuzz {

// Every file a run writes buffers 64 KiB: the default buffers (megabytes)
// cost more to allocate under ASan than most inputs cost to run, and with a
// small buffer samples of a few KiB reach the paths where it fills.
inline const bool kSmallWriteBuffers = [] {
    ClipStore::Testing::SetWriteBufferSize(64u << 10);
    return true;
}();

// Consumes the input from the front; once it is used up every value is 0 and
// every block empty, so any input is a complete program.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return used_ >= size_; }
    size_t Left() const { return size_ - used_; }

    template <typename T>
    T Take() {
        T value{};
        const size_t n = std::min(sizeof(T), Left());
        if (n > 0) {
            std::memcpy(&value, data_ + used_, n);
            used_ += n;
        }
        return value;
    }
    uint8_t Byte() { return Take<uint8_t>(); }
    bool Flag() { return (Byte() & 1) != 0; }
    // A value in [0, count).
    size_t Choice(size_t count) { return count == 0 ? 0 : Take<uint16_t>() % count; }
    std::vector<uint8_t> Bytes(size_t count) {
        count = std::min(count, Left());
        if (count == 0) {
            return {};
        }
        std::vector<uint8_t> out(data_ + used_, data_ + used_ + count);
        used_ += count;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t used_ = 0;
};

// Removes the scratch folders of processes that ended without removing their
// own: a job that crashed, timed out or was killed runs no exit handler.
inline void RemoveStaleScratch(const std::filesystem::path& base) {
    static constexpr std::string_view kPrefix = "zfw-fuzz-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
            name.find_first_not_of("0123456789", kPrefix.size()) != std::string::npos) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

// A folder of this process for the files a run writes; emptied by the caller
// after each input and removed when the process ends (fork mode starts a
// process for every job).
inline const std::string& ScratchFolder() {
    // Never destroyed: the exit handler still needs it.
    static const std::string* folder = [] {
        // Memory-backed where there is one: a run writes files for every input.
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) {
            base = std::filesystem::temp_directory_path(ec);
        }
        RemoveStaleScratch(base);
        const auto path = base / ("zfw-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path, ec);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchFolder(), ignored);
        });
        return new std::string(path.string());
    }();
    return *folder;
}

inline std::string ScratchPath(const std::string& name) {
    return ScratchFolder() + "/" + name;
}

// Removes everything a run left in the scratch folder.
inline void ClearScratch() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// A recorder made in-process, through the module's own factory function.
inline HostKit::ComPtr<IUnknown> MakeRecorder() {
    HRESULT hr = S_OK;
    CUnknown* object = CreateFileWriterApp(nullptr, &hr);
    if (object == nullptr) {
        return {};
    }
    void* unknown = nullptr;
    if (object->NonDelegatingQueryInterface(IID_IUnknown, &unknown) != S_OK) {
        delete object;
        return {};
    }
    return HostKit::ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
}

// Wide path for the host interface; freed with SysFreeString.
struct Bstr {
    explicit Bstr(const std::string& text) : value(HostKit::MakeBstr(text)) {}
    ~Bstr() { SysFreeString(value); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR value;
};

}  // namespace Fuzz
