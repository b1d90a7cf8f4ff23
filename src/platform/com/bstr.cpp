// BSTR strings: a 32-bit byte count, the characters, a zero character.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com.h"

namespace {

// Builds and reads length-prefixed strings whose pointer addresses the text, not the start of the
// block. AllocateBytes alone lays out a block; the allocating functions check lengths before
// reaching it, and the free and length functions step back by kPrefix.
constexpr size_t kPrefix = sizeof(UINT);

BSTR AllocateBytes(const void* source, UINT byteLength) {
    // Prefix, text and a whole zero character (an odd byte count is padded).
    void* block = std::malloc(kPrefix + size_t{byteLength} + sizeof(OLECHAR) + 1);
    if (block == nullptr) {
        return nullptr;
    }
    auto* bytes = static_cast<BYTE*>(block);
    std::memcpy(bytes, &byteLength, kPrefix);
    if (source != nullptr && byteLength != 0) {
        std::memcpy(bytes + kPrefix, source, byteLength);
    }
    // Three zero bytes cover odd counts: after 3 text bytes, offsets 3 to 5 are cleared, so the
    // character at offset 4 is a whole zero.
    std::memset(bytes + kPrefix + byteLength, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(bytes + kPrefix);
}

}  // namespace

BSTR WINAPI SysAllocString(const OLECHAR* text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    // Without this test the cast below could cut a long length short.
    if (length > std::numeric_limits<UINT>::max()) {
        return nullptr;
    }
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* text, UINT length) {
    // The byte count must fit the 32-bit prefix.
    if (length > std::numeric_limits<UINT>::max() / sizeof(OLECHAR)) {
        return nullptr;
    }
    return AllocateBytes(text, static_cast<UINT>(length * sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR bytes, UINT length) {
    // Leaves 4 + 2 + 1 = 7 bytes of room, so the block size also fits 32 bits.
    if (length > std::numeric_limits<UINT>::max() - kPrefix - sizeof(OLECHAR) - 1) {
        return nullptr;
    }
    return AllocateBytes(bytes, length);
}

void WINAPI SysFreeString(BSTR text) {
    if (text != nullptr) {
        std::free(reinterpret_cast<BYTE*>(text) - kPrefix);
    }
}

UINT WINAPI SysStringByteLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    UINT byteLength = 0;
    std::memcpy(&byteLength, reinterpret_cast<const BYTE*>(text) - kPrefix, kPrefix);
    return byteLength;
}

UINT WINAPI SysStringLen(BSTR text) {
    // Division drops half a character: 5 bytes count as 2.
    return SysStringByteLen(text) / sizeof(OLECHAR);
}
