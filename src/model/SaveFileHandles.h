// A file of the save with one owner, handed from step to step by move. Its
// holder closes it through the services that tell the host (Out() gives them
// the handle to close); one still open when its holder goes, from a save that
// never finished, closes here untold.
#pragma once

#include <string>
#include <utility>

#include "clipstore/AviFile.h"
#include "clipstore/RingBufferFile.h"

template <class File, void (*CloseUntold)(File**)>
class SaveFileHandle {
public:
    SaveFileHandle() = default;
    ~SaveFileHandle() { Close(); }
    SaveFileHandle(SaveFileHandle&& other) noexcept : file_(other.Release()) {}
    SaveFileHandle& operator=(SaveFileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            file_ = other.Release();
        }
        return *this;
    }

    // Takes over a file created or opened elsewhere.
    void Reset(File* file) {
        Close();
        file_ = file;
    }
    File* Get() const { return file_; }
    File** Out() { return &file_; }
    File* Release() { return std::exchange(file_, nullptr); }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes it here, untold.
    void Close() {
        if (file_ != nullptr) {
            CloseUntold(&file_);
            file_ = nullptr;
        }
    }

private:
    File* file_ = nullptr;
};

namespace SaveFileClose {
inline void FinalAvi(ClipStore::CAVIFile** file) {
    std::string message;
    (void)ClipStore::AVIFileClose(file, true, message);
}
inline void TemporaryAvi(ClipStore::CAVIFile** file) {
    std::string message;
    (void)ClipStore::AVIFileClose(file, false, message);
}
}  // namespace SaveFileClose

using FinalAviHandle = SaveFileHandle<ClipStore::CAVIFile, SaveFileClose::FinalAvi>;
using TemporaryAviHandle = SaveFileHandle<ClipStore::CAVIFile, SaveFileClose::TemporaryAvi>;
// Closing one removes its file.
using RingFileHandle = SaveFileHandle<ClipStore::CRBAVIFile, ClipStore::RBAVIFileClose>;
