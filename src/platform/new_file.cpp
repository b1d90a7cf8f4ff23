// New files at names that may be taken: a file, a folder or a link planted at
// a predictable name beside the output is never opened or followed.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/win32.h"

namespace Platform {
namespace {

// Creates output files without opening what already stands at a name, and copies files on top of
// that. CreateNewBeside tries the wanted name first and, while names are taken, goes on to
// generated ones beside it, reporting the one that worked. CopyFileOver fills such a file and, if
// its name differs from the target, renames it over the target only after a full copy and a
// successful close. IsFreshNameBeside knows generated names by their shape, so it must change
// together with FreshNameBeside.
constexpr int kBesideAttempts = 64;
constexpr const char* kFreshSuffix = ".new";
// Must match the width in FreshNameBeside's format: 64 bits take at most 16 hex digits, and zero
// padding keeps the length fixed.
constexpr size_t kFreshDigits = 16;

// A name nobody can plant ahead in bulk: time, a process-wide counter and the
// address space layout mixed into 64 bits.
uint64_t FreshNumber() {
    static std::atomic<uint64_t> counter{0};
    static const int anchor = 0;
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Calls within one clock tick still differ through the counter. Adding 1 keeps the first call
    // from multiplying by zero, which would mix nothing in.
    x ^= (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ull;
    x ^= reinterpret_cast<uintptr_t>(&anchor) << 7;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x;
}

bool NameTaken(DWORD err) {
    return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS;
}

}  // namespace

std::string FreshNameBeside(const std::string& path) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx%s", static_cast<unsigned long long>(FreshNumber()),
                  kFreshSuffix);
    return path + suffix;
}

bool IsFreshNameBeside(const std::string& fileName, const std::string& ofName) {
    const size_t suffix = std::strlen(kFreshSuffix);
    // The length test comes first so that the index and the offsets after it stay in range. For
    // "out.avi" it demands 7 + 1 + 16 + 4 = 28 characters.
    if (ofName.empty() || fileName.size() != ofName.size() + 1 + kFreshDigits + suffix ||
        fileName.compare(0, ofName.size(), ofName) != 0 || fileName[ofName.size()] != '.' ||
        fileName.compare(fileName.size() - suffix, suffix, kFreshSuffix) != 0) {
        return false;
    }
    for (size_t i = ofName.size() + 1; i < ofName.size() + 1 + kFreshDigits; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(fileName[i])) == 0) {
            return false;
        }
    }
    return true;
}

DWORD CreateNewBeside(const std::string& path, File* file, std::string* written) {
    if (file == nullptr || written == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD err = file->Open(path, File::Mode::CreateNew);
    if (err == ERROR_SUCCESS) {
        *written = path;
        return ERROR_SUCCESS;
    }
    // Only a taken name is worth another try; other errors go back at once. After 64 generated
    // names the last "taken" error is returned.
    for (int attempt = 0; NameTaken(err) && attempt < kBesideAttempts; ++attempt) {
        const std::string beside = FreshNameBeside(path);
        err = file->Open(beside, File::Mode::CreateNew);
        if (err == ERROR_SUCCESS) {
            *written = beside;
            return ERROR_SUCCESS;
        }
    }
    return err;
}

DWORD CopyFileOver(const std::string& from, const std::string& to) {
    File in;
    DWORD err = in.Open(from, File::Mode::OpenRead);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    File out;
    std::string written;
    // The source is open by now, so a missing source leaves no new file behind.
    err = CreateNewBeside(to, &out, &written);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    std::vector<char> buffer(1 << 20);
    uint64_t offset = 0;
    for (;;) {
        size_t got = 0;
        err = in.ReadAt(offset, buffer.data(), buffer.size(), &got);
        if (err != ERROR_SUCCESS || got == 0) {
            break;
        }
        err = out.WriteAt(offset, buffer.data(), got);
        if (err != ERROR_SUCCESS) {
            break;
        }
        offset += got;
    }
    // Closed before the rename and after a failed copy too. A close error counts only if the copy
    // itself succeeded, so the first error is the one reported.
    const DWORD closed = out.Close();
    if (err == ERROR_SUCCESS) {
        err = closed;
    }
    if (err == ERROR_SUCCESS && written != to && !RenameOver(written, to)) {
        err = GetLastError();
    }
    if (err != ERROR_SUCCESS) {
        // Removes only the name created above; an older file at the target is left as it was.
        RemoveFile(written);
    }
    return err;
}

}  // namespace Platform
