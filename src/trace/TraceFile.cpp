#include "trace/TraceFile.h"

#include "platform/file.h"
#include "platform/win32.h"

namespace Trace {

namespace {

// The description goes into a 255-character buffer, its terminator included.
constexpr size_t kDescriptionLength = 254;

std::string SystemText(DWORD code) {
    char text[1024] = {};
    if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr) == 0) {
        // No text for the code: the code still tells what happened.
        return "Error " + std::to_string(code);
    }
    return std::string(text).substr(0, kDescriptionLength);
}

}  // namespace

bool WriteWholeFile(const std::string& path, const std::string& text, std::string* description) {
    // Written beside a taken name and renamed over it: a link planted at the
    // trace's name is replaced, never written through.
    Platform::File file;
    std::string written;
    DWORD code = Platform::CreateNewBeside(path, &file, &written);
    if (code == ERROR_SUCCESS) {
        code = file.WriteAt(0, text.data(), text.size());
        const DWORD closed = file.Close();
        if (code == ERROR_SUCCESS) {
            code = closed;
        }
        if (code == ERROR_SUCCESS && written != path && !Platform::RenameOver(written, path)) {
            code = GetLastError();
        }
        if (code != ERROR_SUCCESS) {
            Platform::RemoveFile(written);
        }
    }
    if (code == ERROR_SUCCESS) {
        return true;
    }
    if (description != nullptr) {
        *description = SystemText(code);
    }
    return false;
}

}  // namespace Trace
