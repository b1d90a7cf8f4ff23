/*
 * Exercises MultiByteToWideChar and WideCharToMultiByte with UTF-8 in both directions: sizes,
 * terminators, short buffers, malformed input and refused arguments. kUtf8 and kUtf16 hold one
 * text in both encodings, and the round-trip tests compare against that pair. ToWide wraps the
 * size query and the conversion for checks that need just the result. A failure is a return of 0
 * plus a last-error code, so GetLastError is read right after the failing call.
 * BuildHost::UnderWine skips cases where Wine gives another answer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "buildhost/BuildHost.h"
#include "platform/com.h"
#include "platform/win32.h"

namespace {

// "Grüße €" and U+1D11E MUSICAL SYMBOL G CLEF (a surrogate pair in UTF-16).
const char kUtf8[] =
    "Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC\xF0\x9D\x84\x9E";
// Nine units: seven characters of one unit each plus the surrogate pair. The same text is
// 2+2+2+1+1+3+4 = 15 bytes in kUtf8, 16 with its terminator.
const std::basic_string<WCHAR> kUtf16 = OLESTR("Gr\u00FC\u00DFe \u20AC\U0001D11E");

// Converts all of bytes, embedded zeros included, by asking for the size first. A size of 0, from
// empty or rejected input, gives an empty string. The '#' filler would show in a comparison if the
// second call left a unit unwritten.
std::basic_string<WCHAR> ToWide(const std::string& bytes, DWORD flags = 0) {
    const int n =
        MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::basic_string<WCHAR> out(static_cast<size_t>(n), OLESTR('#'));
    if (n > 0) {
        EXPECT_EQ(
            MultiByteToWideChar(CP_UTF8, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n),
            n);
    }
    return out;
}

TEST(CodePage, MultiByteToWideWithTerminatorAndSizeQuery) {
    ASSERT_EQ(kUtf16.size(), 9u);
    for (const UINT cp :
         {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_THREAD_ACP), static_cast<UINT>(CP_UTF8)}) {
        // -1: zero-terminated, the terminator counted and converted.
        EXPECT_EQ(MultiByteToWideChar(cp, 0, kUtf8, -1, nullptr, 0), 10) << cp;
        WCHAR buffer[16];
        // The filler marks what the call did not touch: units 0 to 9 are written, so buffer[10]
        // must still be '#'.
        std::fill(std::begin(buffer), std::end(buffer), OLESTR('#'));
        ASSERT_EQ(MultiByteToWideChar(cp, 0, kUtf8, -1, buffer, 16), 10) << cp;
        EXPECT_EQ(std::basic_string<WCHAR>(buffer), kUtf16);
        EXPECT_EQ(buffer[10], OLESTR('#'));
    }
    // An explicit count converts just those bytes, no terminator added.
    WCHAR two[2];
    // Four bytes are G, r and the two bytes of U+00FC, so three units come out.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, kUtf8, 4, two, 2), 0);  // needs three
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    WCHAR three[3];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, kUtf8, 4, three, 3), 3);
    EXPECT_EQ(std::basic_string<WCHAR>(three, 3), OLESTR("Gr\u00FC"));
}

TEST(CodePage, WideToMultiByteRoundTripsSurrogates) {
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kUtf16.c_str(), -1, nullptr, 0, nullptr, nullptr),
              static_cast<int>(sizeof kUtf8));
    char buffer[32];
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, kUtf16.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr),
              static_cast<int>(sizeof kUtf8));
    EXPECT_STREQ(buffer, kUtf8);
    // buffer turns into a std::string up to its terminator, so 15 bytes go in and 9 units come
    // back.
    EXPECT_EQ(ToWide(buffer), kUtf16);

    // The surrogate pair is one four-byte character; a buffer one byte short fails whole.
    const int size = static_cast<int>(sizeof kUtf8) - 1;
    // size is 15, without the terminator; the limit passed is 14 although buffer has 32 bytes.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kUtf16.data(), 9, buffer, size - 1, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kUtf16.data(), 9, buffer, size, nullptr, nullptr), size);
}

// Without flags, malformed input still converts and the rejected parts become U+FFFD. A sequence
// that begins well and is cut off, such as E2 82, gets one mark, while C0 AF gets two because
// neither byte can start a character.
TEST(CodePage, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::basic_string<WCHAR> expected;
        bool wineDiffers = false;  // Wine 8 marks the rejected sequence once, Windows each byte
    } cases[] = {
        {"a\xC3", OLESTR("a\uFFFD")},  // truncated sequence
        {"a\xE2\x82"
         "b",
         OLESTR("a\uFFFDb")},                                            // one mark for the broken prefix
        {"\xC0\xAF", OLESTR("\uFFFD\uFFFD")},                            // overlong
        {"\xED\xA0\x80", OLESTR("\uFFFD\uFFFD\uFFFD"), true},            // encoded surrogate
        {"\xF4\x90\x80\x80", OLESTR("\uFFFD\uFFFD\uFFFD\uFFFD"), true},  // above U+10FFFF
        {"\x80x", OLESTR("\uFFFDx")},                                    // stray continuation byte
        {"\xFF", OLESTR("\uFFFD")},
        {std::string("\0z", 2), std::basic_string<WCHAR>(OLESTR("\0z"), 2)},  // embedded zero with a count
    };
    for (const auto& c : cases) {
        if (c.wineDiffers && BuildHost::UnderWine()) {
            continue;
        }
        EXPECT_EQ(ToWide(c.bytes), c.expected) << c.bytes;
    }
    SetLastError(ERROR_SUCCESS);
    // With the flag, the truncated input of the first case is refused, already at the size query.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePage, LoneSurrogatesAndDefaultCharacters) {
    const WCHAR lone[] = {OLESTR('a'), 0xD834, OLESTR('b'), 0xDD1E, 0};
    char buffer[16];
    // Each lone surrogate becomes U+FFFD, three bytes in UTF-8: 1+3+1+3 and the terminator make 9.
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, buffer, sizeof buffer, nullptr, nullptr), 9);
    EXPECT_STREQ(buffer,
                 "a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD");
    EXPECT_EQ(
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, buffer, sizeof buffer, nullptr, nullptr),
        0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

    // CP_UTF8 takes no default character; the ANSI page does.
    BOOL usedDefault = FALSE;
    if (!BuildHost::UnderWine()) {  // Wine 8 accepts the default character for UTF-8
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, buffer, sizeof buffer, "?", &usedDefault), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
#ifndef _WIN32  // the stand-in's ANSI page takes one; on Windows the programs' ANSI page is UTF-8 too
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, -1, buffer, sizeof buffer, "?", &usedDefault), 5);
    EXPECT_STREQ(buffer, "a?b?");
    EXPECT_TRUE(usedDefault);
    // usedDefault is still TRUE from the call before, so this shows that a conversion without
    // replacements clears it.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, OLESTR("ok"), -1, buffer, sizeof buffer, "?", &usedDefault), 3);
    EXPECT_FALSE(usedDefault);
#endif
}

TEST(CodePage, InvalidArguments) {
    WCHAR wide[4];
    char narrow[4];
    // Holding each call as a function lets the loop clear the last error before it runs.
    struct Call {
        std::function<int()> call;
        bool wineDiffers = false;
    };
    const Call calls[] = {
#ifndef _WIN32
        {[&] { return MultiByteToWideChar(1252, 0, "a", -1, wide, 4); }},  // only UTF-8 here
#endif
        {[&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 4); }},
        {[&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); }},
        // Wine 8 takes any negative count for -1.
        {[&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); }, true},
        {[&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4); }},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, narrow, 4, nullptr, nullptr); }},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, OLESTR("a"), 0, narrow, 4, nullptr, nullptr); }},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, OLESTR("a"), -1, narrow, -1, nullptr, nullptr); }},
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        if (calls[i].wineDiffers && BuildHost::UnderWine()) {
            continue;
        }
        SetLastError(ERROR_SUCCESS);
        // A failure is reported by index, which shifts by one on Windows, where the first entry is
        // compiled out.
        EXPECT_EQ(calls[i].call(), 0) << i;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << i;
    }
}

}  // namespace
