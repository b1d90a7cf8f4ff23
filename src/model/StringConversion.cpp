/*
 * Converts between UTF-16 and UTF-8 by asking the system for the length first, then filling a
 * buffer of that size.
 */
#include "model/StringConversion.h"

#include <vector>

#include "platform/win32.h"

std::string WideToAnsi(const OLECHAR* text) {
    if (text == nullptr || text[0] == 0) {
        return {};
    }
    // For "é" this counts 3: two bytes and the terminator. A failure gives 0, and both 0 and 1 end
    // as an empty string.
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1) {
        return {};
    }
    std::string result(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), needed, nullptr, nullptr);
    result.resize(static_cast<size_t>(needed) - 1);  // the count included the terminator
    return result;
}

BSTR AnsiToBstr(const std::string& text) {
    if (text.empty()) {
        return SysAllocStringLen(nullptr, 0);
    }
    int length = static_cast<int>(text.size());
    int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    // A failed conversion still gives an empty BSTR; null means the allocation failed.
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(needed > 0 ? needed : 0));
    if (result != nullptr && needed > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result, needed);
    }
    return result;
}
