// Module handles and file names. An HMODULE is the address at which the
// module's image is mapped, as on Windows.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

// Maps addresses, names and handles to loaded modules through the dynamic linker, with the base
// address that dladdr reports serving as the handle. Name and executable lookups walk the program
// headers only to find an address inside a mapped segment, and BaseOf turns that into the handle,
// so each route yields the same value for the same module. The path lookup goes the other way and
// accepts a handle only if it is exactly such a base. The exported functions add the Win32
// conventions: a result on success, zero or FALSE with the last error set on failure.
HMODULE BaseOf(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        return nullptr;
    }
    return info.dli_fbase;
}

// Takes the address of a loaded segment rather than dlpi_addr, which is only the load bias and is
// 0 for an executable linked at a fixed address. A nonzero return ends dl_iterate_phdr.
int FirstLoadSegment(dl_phdr_info* info, size_t, void* data) {
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            *static_cast<const void**>(data) =
                reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        }
    }
    return 1;  // the executable comes first; stop there
}

HMODULE ExecutableModule() {
    const void* segment = nullptr;
    ::dl_iterate_phdr(&FirstLoadSegment, &segment);
    return BaseOf(segment);
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts silently, so a completely filled buffer may hold a
    // shortened path and counts as failure.
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n))
                                                           : std::string();
}

std::string FullPath(const char* path) {
    // With a null buffer realpath allocates the result with malloc, hence free below. If it fails,
    // the name is returned as given.
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Empty when the handle names no loaded module.
std::string ModulePath(HMODULE module) {
    if (module == nullptr || module == ExecutableModule()) {
        return ExecutablePath();
    }
    Dl_info info{};
    // dladdr accepts an address anywhere inside a module; comparing the base rejects those that
    // are not handles.
    if (::dladdr(module, &info) == 0 || info.dli_fbase != module || info.dli_fname == nullptr ||
        info.dli_fname[0] == '\0') {
        return std::string();
    }
    return FullPath(info.dli_fname);
}

struct NameSearch {
    const char* name;
    const void* segment;
};

// Case-sensitive. A loaded "/usr/lib/libfoo.so" matches that full path or "libfoo.so", but not
// "foo.so".
bool SameName(const char* loaded, const char* wanted) {
    if (std::strcmp(loaded, wanted) == 0) {
        return true;
    }
    const char* slash = std::strrchr(loaded, '/');
    return slash != nullptr && std::strcmp(slash + 1, wanted) == 0;
}

int FindByName(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<NameSearch*>(data);
    if (info->dlpi_name == nullptr || !SameName(info->dlpi_name, search->name)) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            search->segment = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;
        }
    }
    // A match without a loadable segment does not end the search.
    return 0;
}

}  // namespace

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    const std::string path = ModulePath(module);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equality counts as too small because of the terminator: a 10-character path with size 10
    // gives 9 characters and returns 10.
    if (path.size() >= size) {
        // Truncated and terminated, returning the buffer size.
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    HMODULE found = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        // With this flag moduleName is an address inside the module and is not read as text.
        found = BaseOf(moduleName);
    } else if (moduleName == nullptr) {
        found = ExecutableModule();
    } else {
        NameSearch search{moduleName, nullptr};
        ::dl_iterate_phdr(&FindByName, &search);
        found = BaseOf(search.segment);
    }
    if (found == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = found;
    return TRUE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    HMODULE module = nullptr;
    // The result can be ignored, since module stays null on failure.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, moduleName, &module);
    return module;
}
