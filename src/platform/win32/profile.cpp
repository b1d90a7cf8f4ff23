// GetPrivateProfileIntA: INI files read as Windows reads them.
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace {

// Looks up one integer by scanning the INI file from the top on every call, with nothing cached.
// Section headers switch a flag on or off, and the first matching key while it is on decides the
// result. Trim and EqualNoCase make blanks around names and letter case irrelevant. The views
// point into the current line, so they must not outlive the next read.
std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7F
        // could be.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Leading decimal digits with an optional '-'; anything else gives 0. Wraps
// as an unsigned 32-bit value, as the Windows parser does.
UINT ParseLeadingInt(std::string_view value) {
    bool negative = false;
    if (!value.empty() && value.front() == '-') {
        negative = true;
        value.remove_prefix(1);
    }
    UINT result = 0;
    // "12ab" gives 12, "abc" gives 0 and 4294967297 wraps to 1.
    for (const char c : value) {
        if (c < '0' || c > '9') {
            break;
        }
        result = result * 10u + static_cast<UINT>(c - '0');
    }
    // "-5" gives 4294967291, which reads as -5 once converted to INT.
    return negative ? 0u - result : result;
}

}  // namespace

UINT WINAPI GetPrivateProfileIntA(LPCSTR appName, LPCSTR keyName, INT defaultValue, LPCSTR fileName) {
    const UINT fallback = static_cast<UINT>(defaultValue);
    if (appName == nullptr || keyName == nullptr || fileName == nullptr) {
        return fallback;
    }
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        return fallback;
    }
    const std::string_view section = Trim(appName);
    const std::string_view key = Trim(keyName);
    bool inSection = false;
    bool firstLine = true;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = line;
        if (firstLine && text.substr(0, 3) == "\xEF\xBB\xBF") {
            text.remove_prefix(3);  // UTF-8 byte order mark
        }
        firstLine = false;
        text = Trim(text);
        if (text.empty() || text.front() == ';') {
            continue;
        }
        if (text.front() == '[') {
            const size_t close = text.find(']');
            // A header without its closing bracket takes the rest of the line as its name.
            const std::string_view name =
                Trim(close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1));
            // Evaluated at each header, so a section that appears twice is searched in both
            // places.
            inSection = EqualNoCase(name, section);
            continue;
        }
        if (!inSection) {
            continue;
        }
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        if (EqualNoCase(Trim(text.substr(0, equals)), key)) {
            // A key that is present but has no number gives 0, not the default. Only the first '='
            // splits the line, so later ones belong to the value.
            return ParseLeadingInt(Trim(text.substr(equals + 1)));
        }
    }
    return fallback;
}
