// A scratch folder per test under ZFW_TEST_TMP, emptied before use.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("ZFW_TEST_TMP");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name together keep tests apart, as in
        // "ProfileTest.MissingFileGivesTheDefault".
        folder_ = std::filesystem::path(root ? root : "/tmp/zfw_test_tmp") / "platform_win32" /
                  (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }

    // An empty name gives the folder itself with a trailing separator.
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }

    void WriteText(const std::string& name, const std::string& text) const {
        // Binary mode keeps line ends as given. The temporary stream closes at the end of the
        // statement, so the text can be read at once.
        std::ofstream(Path(name), std::ios::binary) << text;
    }

    // A file that cannot be opened reads as an empty string.
    std::string ReadText(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder_;
};
