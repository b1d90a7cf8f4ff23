// Naming a recording: the host's path is made full at once, and a name that
// is no disk file is refused before anything changes.
#include <filesystem>

#include "live/LiveFixture.h"
#include "model/StringConversion.h"
#include "recording/RecordSession.h"

namespace {

using Naming = LiveFixture;

TEST_F(Naming, NoDiskFileIsRefusedWithThePathAndNothingChanges) {
    Connect();
    ASSERT_EQ(StartRecording("first.avi"), S_OK);
    RecordSession* first = Current();
    ASSERT_NE(first, nullptr);
#ifdef _WIN32
    const std::string device = PathOf("NUL.avi");
#else
    const std::string device = "/dev/null";
#endif
    for (const std::string& path : {folder_.string(), device}) {
        SCOPED_TRACE(path);
        host.notes.clear();
        BSTR text = AnsiToBstr(path);
        EXPECT_EQ(host_->StartRecording(text), E_INVALIDARG);
        EXPECT_EQ(host_->PrepareNextRecording(text), E_INVALIDARG);
        SysFreeString(text);
        const std::vector<std::string> errors = host.Errors();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_NE(errors[0].find("\"" + path + "\""), std::string::npos) << errors[0];
        EXPECT_EQ(Current(), first);
        EXPECT_EQ(filter_->PreparedCount(), 0u);
    }
}

TEST_F(Naming, RelativePathIsFixedWhenTheRecordingIsNamed) {
    Connect();
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    BSTR text = AnsiToBstr("relative.avi");
    EXPECT_EQ(host_->StartRecording(text), S_OK);
    SysFreeString(text);
    std::filesystem::current_path(before);
    ASSERT_NE(Current(), nullptr);
    EXPECT_EQ(std::filesystem::path(Current()->Path()), folder_ / "relative.avi");
}

}  // namespace

namespace {

// A recording that could write nothing (its folder is missing) gets no file
// at all: the save says so instead of reporting success.
TEST_F(Naming, SaveThatWroteNothingFailsAndNamesThePath) {
    Connect();
    ASSERT_EQ(StartRecording("missing/take.avi"), S_OK);
    ASSERT_EQ(Run(), S_OK);
    Video();
    Video();
    ASSERT_EQ(Stop(), S_OK);
    host.notes.clear();
    double framesPerSecond = -1;
    EXPECT_TRUE(FAILED(host_->Save(&framesPerSecond, 0)));
    EXPECT_FALSE(std::filesystem::exists(PathOf("missing/take.avi")));
    bool named = false;
    for (const std::string& text : host.Errors()) {
        named = named || text.find(PathOf("missing/take.avi")) != std::string::npos;
    }
    EXPECT_TRUE(named);
}

}  // namespace
