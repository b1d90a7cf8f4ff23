/*
 * Checks how GetPrivateProfileIntA reads whole numbers from INI files: where it falls back to the
 * default, and how it parses odd text. Most cases go through Read, which writes a fresh file and
 * queries it at once.
 */
#include <gtest/gtest.h>

#include "buildhost/BuildHost.h"
#include "platform/win32.h"
#include "test_tmp.h"

namespace {

class ProfileTest : public TempFolderTest {
protected:
    // Replaces the file on each call, so no case sees an earlier one's text. The result is
    // unsigned: -3 in the file comes back as 4294967293.
    UINT Read(const std::string& text, const char* section, const char* key, INT defaultValue) {
        WriteText("MOVIEDEBUG.INI", text);
        return GetPrivateProfileIntA(section, key, defaultValue, Path("MOVIEDEBUG.INI").c_str());
    }
};

// A missing folder counts the same as a missing file.
TEST_F(ProfileTest, MissingFileGivesTheDefault) {
    EXPECT_EQ(GetPrivateProfileIntA("FILEWRITERTRACE", "AVI_RECORD_LOGFILE", 7, Path("none.ini").c_str()),
              7u);
    EXPECT_EQ(GetPrivateProfileIntA("FILEWRITERTRACE", "AVI_RECORD_LOGFILE", 7, Path("no/dir.ini").c_str()),
              7u);
}

// A key that is found but holds no number gives 0, while a missing key gives the default 9. Digits
// beyond 32 bits wrap: 99999999999 is read as 1215752191.
TEST_F(ProfileTest, ValuesAsWindowsReadsThem) {
    struct Case {
        const char* text;
        INT defaultValue;
        UINT expected;
        bool wineDiffers = false;  // Wine 8 gives the default for an empty value
    } cases[] = {
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=2\n", 9, 2},
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=0\n", 1, 0},
        {"[OTHER]\nAVI_RECORD_LOGFILE=2\n[FILEWRITERTRACE]\nAVI_CUT_LOGFILE=1\n", 9, 9},  // other section
        {"[FILEWRITERTRACE]\nAVI_CUT_LOGFILE=1\n[OTHER]\nAVI_RECORD_LOGFILE=2\n", 9, 9},  // key after it
        {"  [ filewritertrace ]  \n   avi_record_logfile   =   3   \n", 9, 3},            // case, blanks
        {"[FileWriterTrace]\r\nAvi_Record_LogFile=4\r\n", 9, 4},                          // CRLF
        {"\xEF\xBB\xBF[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=5\n", 9, 5},                  // BOM
        {"[FILEWRITERTRACE]\n;AVI_RECORD_LOGFILE=1\n", 9, 9},                             // comment
        {"[FILEWRITERTRACE]\n; note\nAVI_RECORD_LOGFILE=12abc\n", 9, 12},                 // leading digits
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=yes\n", 9, 0},                            // not a number
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=\n", 9, 0, true},                         // empty value
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=-3\n", 9, static_cast<UINT>(-3)},         // negative
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE\nAVI_RECORD_LOGFILE=6\n", 9, 6, true},    // no '='
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=1\nAVI_RECORD_LOGFILE=2\n", 9, 1},        // first wins
        {"[FILEWRITERTRACE]\nAVI_RECORD_LOGFILE=99999999999\n", 9, static_cast<UINT>(99999999999ull)},
        {"", 9, 9},
    };
    for (const auto& c : cases) {
        // Skips just the marked rows, so the rest of the table still runs under Wine.
        if (c.wineDiffers && BuildHost::UnderWine()) {
            continue;
        }
        EXPECT_EQ(Read(c.text, "FILEWRITERTRACE", "AVI_RECORD_LOGFILE", c.defaultValue), c.expected)
            << c.text;
    }
}

TEST_F(ProfileTest, NegativeDefaultAndNullNames) {
    // The default goes through the same unsigned result, so -1 is returned as 4294967295.
    EXPECT_EQ(Read("[A]\nb=1\n", "A", "c", -1), static_cast<UINT>(-1));
    if (!BuildHost::UnderWine()) {  // Wine 8 answers 0 for a null section
        EXPECT_EQ(Read("[A]\nb=1\n", nullptr, "b", 5), 5u);
    }
    EXPECT_EQ(GetPrivateProfileIntA("A", "b", 5, nullptr), 5u);
}

}  // namespace
