// Task memory: the allocator shared between a COM object and its callers.
#include <cstdlib>

#include "platform/com.h"

LPVOID WINAPI CoTaskMemAlloc(SIZE_T size) {
    // A zero-byte request still yields a distinct block, as on Windows.
    return std::malloc(size == 0 ? 1 : size);
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID block, SIZE_T size) {
    return std::realloc(block, size == 0 ? 1 : size);
}

void WINAPI CoTaskMemFree(LPVOID block) {
    std::free(block);
}
