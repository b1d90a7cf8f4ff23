// Names of the temporary files beside an output file, and the UUID strings
// that name later segments and file sets.
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ringbuffer/TemporaryFiles.h"

namespace {

struct NameCase {
    const char* base;
    const char* direct;
    const char* ring;
    const char* keyFrame;
    const char* split;
    const char* folder;
};

TEST(TemporaryNames, DeriveFromTheBasePath) {
    const NameCase cases[] = {
        // First segment: named after the output file.
        {R"(D:\rec\run1.avi)", R"(D:\rec\run1.tmp)", R"(D:\rec\run1ringbuffer.tmp)",
         R"(D:\rec\run1.kfrb.tmp)", R"(D:\rec\run1SplitBuffer.tmp)", R"(D:\rec\)"},
        // No extension: the same names.
        {R"(D:\rec\run1)", R"(D:\rec\run1.tmp)", R"(D:\rec\run1ringbuffer.tmp)", R"(D:\rec\run1.kfrb.tmp)",
         R"(D:\rec\run1SplitBuffer.tmp)", R"(D:\rec\)"},
        // Dots in the name: only the last extension goes.
        {R"(D:\rec\a.b.avi)", R"(D:\rec\a.b.tmp)", R"(D:\rec\a.bringbuffer.tmp)", R"(D:\rec\a.b.kfrb.tmp)",
         R"(D:\rec\a.bSplitBuffer.tmp)", R"(D:\rec\)"},
        // Dots in a folder are not an extension.
        {R"(D:\rec.v2\run1)", R"(D:\rec.v2\run1.tmp)", R"(D:\rec.v2\run1ringbuffer.tmp)",
         R"(D:\rec.v2\run1.kfrb.tmp)", R"(D:\rec.v2\run1SplitBuffer.tmp)", R"(D:\rec.v2\)"},
        // Forward and mixed separators.
        {"/data/rec/run1.avi", "/data/rec/run1.tmp", "/data/rec/run1ringbuffer.tmp",
         "/data/rec/run1.kfrb.tmp", "/data/rec/run1SplitBuffer.tmp", "/data/rec/"},
        {R"(D:/rec\sub/run1.avi)", R"(D:/rec\sub/run1.tmp)", R"(D:/rec\sub/run1ringbuffer.tmp)",
         R"(D:/rec\sub/run1.kfrb.tmp)", R"(D:/rec\sub/run1SplitBuffer.tmp)", R"(D:/rec\sub/)"},
        // Later segments and file sets: folder + UUID, no extension.
        {R"(D:\rec\0f8e5a3c-1b2d-4c6e-9a7b-3d5f7e9a1c2b)",
         R"(D:\rec\0f8e5a3c-1b2d-4c6e-9a7b-3d5f7e9a1c2b.tmp)",
         R"(D:\rec\0f8e5a3c-1b2d-4c6e-9a7b-3d5f7e9a1c2bringbuffer.tmp)",
         R"(D:\rec\0f8e5a3c-1b2d-4c6e-9a7b-3d5f7e9a1c2b.kfrb.tmp)",
         R"(D:\rec\0f8e5a3c-1b2d-4c6e-9a7b-3d5f7e9a1c2bSplitBuffer.tmp)", R"(D:\rec\)"},
        // An empty UUID string is not replaced.
        {R"(D:\rec\)", R"(D:\rec\.tmp)", R"(D:\rec\ringbuffer.tmp)", R"(D:\rec\.kfrb.tmp)",
         R"(D:\rec\SplitBuffer.tmp)", R"(D:\rec\)"},
        // No folder: beside the working directory's output file.
        {"run1.avi", "run1.tmp", "run1ringbuffer.tmp", "run1.kfrb.tmp", "run1SplitBuffer.tmp", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(DirectTempPath(c.base), c.direct);
        EXPECT_EQ(RingBufferTempPath(c.base), c.ring);
        EXPECT_EQ(KeyFrameTempPath(c.base), c.keyFrame);
        EXPECT_EQ(SplitBufferTempPath(c.base), c.split);
        EXPECT_EQ(FolderOf(c.base), c.folder);
    }
}

TEST(TemporaryNames, NamesAndFoldersOfAnyLengthKeepTheirFolder) {
    // Beyond the 256 characters _splitpath_s takes, in the name and in the
    // folder, and in UTF-8: the temporary files still lie beside the output.
    const std::string deep =
        R"(\\?\D:\)" + std::string(300, 'd') + "\\M\xC3\xBCller-\xE6\xB8\xAC\xE5\xAE\x9A\\";
    const std::string name = std::string(300, 'n');
    EXPECT_EQ(DirectTempPath(deep + name + ".avi"), deep + name + ".tmp");
    EXPECT_EQ(RingBufferTempPath(deep + name + ".avi"), deep + name + "ringbuffer.tmp");
    EXPECT_EQ(KeyFrameTempPath(deep + name + ".avi"), deep + name + ".kfrb.tmp");
    EXPECT_EQ(SplitBufferTempPath(deep + name + ".avi"), deep + name + "SplitBuffer.tmp");
    EXPECT_EQ(FolderOf(deep + name + ".avi"), deep);
}

TEST(TemporaryNames, UuidStringsAreStandardAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = MakeUuidString();
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(u[k], '-') << u;
            } else {
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) &&
                            !std::isupper(static_cast<unsigned char>(u[k])))
                    << u;
            }
        }
        EXPECT_TRUE(seen.insert(u).second) << "repeated " << u;
    }
}

TEST(TemporaryNames, SegmentsNamedAfterUuidsShareNoFile) {
    // Every later segment gets folder + a fresh UUID as its base path, so no
    // temporary name of one equals one of another or of the first segment.
    const std::string output = R"(D:\rec\run1.avi)";
    const std::string folder = FolderOf(output);
    std::set<std::string> names;
    const auto add = [&](const std::string& base) {
        for (const std::string& name :
             {DirectTempPath(base), RingBufferTempPath(base), KeyFrameTempPath(base)}) {
            EXPECT_TRUE(names.insert(name).second) << "shared " << name;
        }
    };
    add(output);
    for (int i = 0; i < 3; ++i) {
        const std::string base = UuidBasePath(folder, MakeUuidString());
        EXPECT_EQ(FolderOf(base), folder);
        EXPECT_EQ(DirectTempPath(base), base + ".tmp") << "a UUID base has no extension";
        add(base);
    }
}

}  // namespace
