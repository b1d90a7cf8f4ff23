/*
 * Pins down how FormatMessageA looks up system messages: the exact text, the length it returns and
 * the last error it leaves on failure. Text checks go through Message, while the length and
 * failure tests call the API directly because they need the raw count and a buffer size of their
 * own.
 */
#include <gtest/gtest.h>

#include <string>

#include "buildhost/BuildHost.h"
#include "platform/win32.h"

namespace {

// IGNORE_INSERTS leaves sequences such as %1 in the text as they are, which matters because no
// argument list is passed.
constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// Wine 8 writes system texts of its own ("Disk full."); these are Windows'.
#define SKIP_UNDER_WINE()                                              \
    do {                                                               \
        if (BuildHost::UnderWine()) {                                  \
            GTEST_SKIP() << "Wine's system message texts are its own"; \
        }                                                              \
    } while (0)

// A zero return becomes "<failed>", so a lookup that fails shows up as a readable mismatch instead
// of an empty string.
std::string Message(DWORD code) {
    char buffer[512];
    const DWORD n = FormatMessageA(kSystem, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                   sizeof buffer, nullptr);
    return n == 0 ? std::string("<failed>") : std::string(buffer, n);
}

TEST(FormatMessage, SystemTextsAsWindowsWritesThem) {
    SKIP_UNDER_WINE();
    EXPECT_EQ(Message(ERROR_DISK_FULL), "There is not enough space on the disk.\r\n");
    EXPECT_EQ(Message(ERROR_PATH_NOT_FOUND), "The system cannot find the path specified.\r\n");
    EXPECT_EQ(Message(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
    EXPECT_EQ(Message(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(Message(ERROR_SUCCESS), "The operation completed successfully.\r\n");
    // An HRESULT of the Win32 facility reads as its Win32 code.
    EXPECT_EQ(Message(0x80070070u), Message(ERROR_DISK_FULL));
    // The facility bits are zero here, so the code has its own text. In 0x80070070 above, the low
    // word 0x70 is 112, ERROR_DISK_FULL.
    EXPECT_EQ(Message(0x80004005u), "Unspecified error\r\n");
}

TEST(FormatMessage, ReturnsLengthWithoutTerminator) {
    SKIP_UNDER_WINE();
    char buffer[64];
    const DWORD n = FormatMessageA(kSystem, nullptr, ERROR_ACCESS_DENIED, 0, buffer, sizeof buffer, nullptr);
    // "Access is denied." has 17 characters, and "\r\n" makes 19.
    EXPECT_EQ(n, 19u);
    EXPECT_EQ(buffer[n], '\0');
}

TEST(FormatMessage, FailuresSetTheLastError) {
    char buffer[64] = "unchanged";
    // Cleared first, so the code read below must come from the call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, 0x1234567u, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

    // 38 characters and "\r\n" need 41 bytes with the terminator.
    SKIP_UNDER_WINE();
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_DISK_FULL, 0, buffer, 40, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size passed counts the terminator, the result does not: 41 in, 40 out.
    EXPECT_EQ(FormatMessageA(kSystem, nullptr, ERROR_DISK_FULL, 0, buffer, 41, nullptr), 40u);
}

}  // namespace
