// MultiByteToWideChar and WideCharToMultiByte: the ANSI code page is UTF-8,
// wide strings are UTF-16.
#include <climits>
#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

// Converts text between UTF-8 and UTF-16 behind the two Windows conversion calls. Each call checks
// its arguments, converts the whole input into a temporary string while noting ill-formed parts,
// and leaves the size query and the short-buffer check to Deliver. Ill-formed input is replaced,
// and refused only if the caller's flag asks for that. The caller's text buffer is therefore
// written only after everything else has succeeded; failures return 0 and set the last error.
constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// Decodes one code point at s[i]; invalid input yields U+FFFD and consumes
// the maximal ill-formed subpart (at least one byte), as Unicode recommends.
char32_t DecodeUtf8(const unsigned char* s, size_t n, size_t& i, bool& invalid) {
    // Read without a bounds check, so the caller must ensure i < n. Advancing here means that even
    // an invalid byte moves the caller's loop on.
    const unsigned char lead = s[i++];
    if (lead < 0x80) {
        return lead;
    }
    size_t more;
    char32_t cp;
    // The narrowed range applies to the first continuation byte only; the loop below widens it
    // again after that byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they fall to the last branch, with
    // stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0Fu;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no encoded surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07u;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        invalid = true;
        return kReplacement;
    }
    for (size_t k = 0; k < more; ++k) {
        // The offending byte is not consumed and gets decoded afresh: E2 41 gives U+FFFD and then
        // "A". Input that ends inside a sequence gives one U+FFFD.
        if (i >= n || s[i] < low || s[i] > high) {
            invalid = true;
            return kReplacement;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
        // U+00E9.
        cp = (cp << 6) | (s[i++] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    return cp;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        // The 20 bits left after the subtraction are split ten and ten: U+1F600 leaves 0xF600,
        // which gives D83D DE00.
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC takes this branch and becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Hands the converted text to the caller's buffer with the Windows protocol:
// size 0 asks for the length, a short buffer fails.
template <typename Char>
int Deliver(const std::basic_string<Char>& text, Char* out, int outCount) {
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(text.size());
    if (outCount == 0) {
        return needed;
    }
    // Sizes count Char units, not bytes. A short buffer is left untouched rather than filled in
    // part.
    if (needed > outCount) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added; the output has one only if the input count took it in.
    std::memcpy(out, text.data(), text.size() * sizeof(Char));
    return needed;
}

}  // namespace

int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteCount,
                               LPWSTR wideChar, int wideCharCount) {
    if (!IsUtf8(codePage) || multiByte == nullptr || multiByteCount == 0 || multiByteCount < -1 ||
        wideCharCount < 0 || (wideChar == nullptr && wideCharCount != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: zero-terminated, the terminator converted with the rest.
    const size_t n = multiByteCount == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(multiByteCount);
    const auto* s = reinterpret_cast<const unsigned char*>(multiByte);
    std::u16string text;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes, four bytes
    // giving two units at most.
    text.reserve(n);
    bool invalid = false;
    // The loop has no step of its own; DecodeUtf8 advances i through its reference.
    for (size_t i = 0; i < n;) {
        AppendUtf16(text, DecodeUtf8(s, n, i, invalid));
    }
    if (invalid && (flags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return Deliver(text, wideChar, wideCharCount);
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int wideCharCount,
                               LPSTR multiByte, int multiByteCount, LPCSTR defaultChar,
                               BOOL* usedDefaultChar) {
    // As on Windows, CP_UTF8 refuses both default-character arguments; the ANSI code pages here
    // accept them although they convert the same way.
    if (!IsUtf8(codePage) || wideChar == nullptr || wideCharCount == 0 || wideCharCount < -1 ||
        multiByteCount < 0 || (multiByte == nullptr && multiByteCount != 0) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = 0;
    if (wideCharCount == -1) {
        while (wideChar[n] != 0) {
            ++n;
        }
        ++n;
    } else {
        n = static_cast<size_t>(wideCharCount);
    }
    std::string text;
    text.reserve(n);
    bool invalid = false;
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = wideChar[i];
        // The test of i + 1 comes before the look ahead, so a high surrogate at the very end
        // counts as unpaired instead of reading past the input.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && wideChar[i + 1] >= 0xDC00 &&
            wideChar[i + 1] <= 0xDFFF) {
            AppendUtf8(text,
                       0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (wideChar[i + 1] - 0xDC00));
            // Skips the low half, already used in the pair.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            invalid = true;  // unpaired surrogate
            if (defaultChar != nullptr) {
                text += defaultChar[0];
            } else {
                AppendUtf8(text, kReplacement);
            }
        } else {
            AppendUtf8(text, c);
        }
    }
    // Checked after the whole input is converted; on this failure *usedDefaultChar is not written.
    if (invalid && (flags & WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Set before Deliver runs, so a size query or a short buffer reports it too. It is TRUE as
    // well when U+FFFD stood in for lack of a default character.
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = invalid ? TRUE : FALSE;
    }
    return Deliver(text, multiByte, multiByteCount);
}
