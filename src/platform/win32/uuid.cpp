// RPC UUIDs: random version-4 values and their string form.
#include <cstdio>
#include <mutex>
#include <new>
#include <random>

#include "platform/win32.h"

// Creates random UUIDs, formats them as text and frees that text. The random bytes fill the fields
// most significant byte first, so the string shows them in the order they were drawn, apart from
// the fixed version and variant bits. The text is allocated here and belongs to the caller, who
// must hand it back to RpcStringFreeA, as the two sides share one form of new and delete.
RPC_STATUS WINAPI UuidCreate(UUID* uuid) {
    if (uuid == nullptr) {
        return RPC_S_INVALID_ARG;
    }
    unsigned char bytes[16];
    try {
        // The device is shared by all threads and the standard does not promise that concurrent
        // calls on it work, hence the lock. If its construction throws, the static stays
        // uninitialised and the next call tries again.
        static std::mutex mutex;
        static std::random_device device;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < sizeof bytes; i += 4) {
            const unsigned int word = device();
            for (size_t b = 0; b < 4; ++b) {
                bytes[i + b] = static_cast<unsigned char>(word >> (8 * b));
            }
        }
    } catch (const std::exception&) {
        return RPC_S_UUID_NO_ADDRESS;  // no source of randomness
    }
    uuid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                  static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    uuid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    // Version 4 in the high nibble of Data3, variant 10xx in Data4[0].
    uuid->Data3 = static_cast<uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
    // Keeps the low six bits: 0xFF becomes 0xBF, so the fourth group of the string starts with 8,
    // 9, a or b.
    uuid->Data4[0] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    for (size_t i = 1; i < 8; ++i) {
        uuid->Data4[i] = bytes[8 + i];
    }
    return RPC_S_OK;
}

RPC_STATUS WINAPI UuidToStringA(const UUID* uuid, RPC_CSTR* stringUuid) {
    if (uuid == nullptr || stringUuid == nullptr) {
        return RPC_S_INVALID_ARG;
    }
    // 32 hexadecimal digits and 4 hyphens; the terminator is added at the allocation.
    constexpr size_t kLength = 36;
    auto* text = new (std::nothrow) unsigned char[kLength + 1];
    if (text == nullptr) {
        *stringUuid = nullptr;
        return RPC_S_OUT_OF_MEMORY;
    }
    std::snprintf(reinterpret_cast<char*>(text), kLength + 1,
                  "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(uuid->Data1),
                  static_cast<unsigned>(uuid->Data2), static_cast<unsigned>(uuid->Data3), uuid->Data4[0],
                  uuid->Data4[1], uuid->Data4[2], uuid->Data4[3], uuid->Data4[4], uuid->Data4[5],
                  uuid->Data4[6], uuid->Data4[7]);
    *stringUuid = text;
    return RPC_S_OK;
}

RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* string) {
    if (string == nullptr) {
        return RPC_S_INVALID_ARG;
    }
    // Deleting null does nothing, so a second call on the same variable has no effect.
    delete[] * string;
    *string = nullptr;
    return RPC_S_OK;
}
