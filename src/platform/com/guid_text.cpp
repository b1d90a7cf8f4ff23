// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <cstdio>

#include "platform/com.h"

namespace {

// Turns GUIDs into text and back, in narrow characters for the Platform functions and UTF-16 for
// the Windows ones. Both parsers end in ParseBare, which trusts its caller to have checked that 36
// characters are there. StringFromGUID2 widens the text that GuidToString makes.
constexpr size_t kBareLength = 36;

// Takes the full character, so a UTF-16 value such as 0x0141 is refused rather than cut down to
// 0x41, 'A'.
int HexValue(char32_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<int>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<int>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<int>(c - 'A' + 10);
    }
    return -1;
}

// Parses exactly the 36 characters of the bare form.
template <typename Char>
bool ParseBare(const Char* text, GUID* guid) {
    uint8_t bytes[16];
    size_t byte = 0;
    for (size_t i = 0; i < kBareLength;) {
        // The groups between dashes have even lengths (8, 4, 4, 4, 12), so reading a pair does not
        // straddle a dash, and the last pair sits at 34 and 35.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return false;
            }
            ++i;
            continue;
        }
        int high = HexValue(static_cast<char32_t>(text[i]));
        int low = HexValue(static_cast<char32_t>(text[i + 1]));
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[byte++] = static_cast<uint8_t>(high * 16 + low);
        i += 2;
    }
    // The target is written only after every digit has passed, so failed text leaves it unchanged.
    // Shifts make the result independent of the host's byte order.
    guid->Data1 =
        (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        guid->Data4[i] = bytes[8 + i];
    }
    return true;
}

}  // namespace

namespace Platform {

std::string GuidToString(REFGUID guid) {
    // The text takes 38 characters and a terminator, 39 in all.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::optional<GUID> GuidFromString(std::string_view text) {
    // Braces come off only as a pair; text with just one has 37 characters and fails the length
    // test below.
    if (text.size() == kBareLength + 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, kBareLength);
    }
    GUID guid{};
    if (text.size() != kBareLength || !ParseBare(text.data(), &guid)) {
        return std::nullopt;
    }
    return guid;
}

}  // namespace Platform

// The system has its own on Windows.
#ifndef _WIN32

int WINAPI StringFromGUID2(REFGUID guid, LPOLESTR text, int maxChars) {
    const std::string narrow = Platform::GuidToString(guid);
    if (text == nullptr || maxChars < static_cast<int>(narrow.size() + 1)) {
        return 0;
    }
    for (size_t i = 0; i < narrow.size(); ++i) {
        text[i] = static_cast<OLECHAR>(narrow[i]);
    }
    text[narrow.size()] = 0;
    return static_cast<int>(narrow.size() + 1);
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
    if (clsid == nullptr) {
        return E_INVALIDARG;
    }
    // Null text means the null GUID here, while IIDFromString refuses it before calling.
    if (text == nullptr) {
        *clsid = GUID_NULL;
        return S_OK;
    }
    size_t length = 0;
    // The scan gives up at 39, so overlong text is not walked to its end and still fails the test
    // for 38.
    while (length <= kBareLength + 2 && text[length] != 0) {
        ++length;
    }
    if (length != kBareLength + 2 || text[0] != '{' || text[kBareLength + 1] != '}' ||
        !ParseBare(text + 1, clsid)) {
        return CO_E_CLASSSTRING;
    }
    return S_OK;
}

HRESULT WINAPI IIDFromString(LPCOLESTR text, IID* iid) {
    if (text == nullptr) {
        return E_INVALIDARG;
    }
    return CLSIDFromString(text, iid);
}

#endif  // _WIN32
