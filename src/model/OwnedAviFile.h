// OwnedAviFile: an AVI handle closed through its owner's CloseAviFile when it
// goes out of scope, also when a failed allocation unwinds on its way to the
// COM boundary, so that no handle stays open and no file half written. The
// close's failure goes into the failure pair given (see IFileWriterServices).
// Closer is anything with CloseAviFile(CAVIFile**, bool flag, bool* error,
// std::string* errorText) that throws nothing: a recording's IRecordingSink,
// the filter's services for a save, the cut or a read-back.
#pragma once

#include <string>
#include <utility>

namespace ClipStore {
class CAVIFile;
}  // namespace ClipStore

template <class Closer>
class OwnedAviFile {
public:
    // flag as AVIFileClose takes it: true for final files.
    OwnedAviFile(Closer* closer, bool flag, bool* error, std::string* errorText)
        : closer_(closer), flag_(flag), error_(error), errorText_(errorText) {}
    ~OwnedAviFile() { Close(); }
    OwnedAviFile(const OwnedAviFile&) = delete;
    OwnedAviFile& operator=(const OwnedAviFile&) = delete;

    // Where an open or a create puts the handle.
    ClipStore::CAVIFile** Out() { return &file_; }
    ClipStore::CAVIFile* Get() const { return file_; }
    // Handed on: the new holder closes it.
    ClipStore::CAVIFile* Release() { return std::exchange(file_, nullptr); }
    explicit operator bool() const { return file_ != nullptr; }
    // Closes it now, where the order of closes matters.
    void Close() {
        if (file_ != nullptr) {
            closer_->CloseAviFile(&file_, flag_, error_, errorText_);
            file_ = nullptr;
        }
    }

private:
    Closer* closer_;
    bool flag_;
    bool* error_;
    std::string* errorText_;
    ClipStore::CAVIFile* file_ = nullptr;
};
