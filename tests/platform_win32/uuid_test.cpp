/*
 * Tests the RPC run time's UUID calls. A fixed value checks the text form of UuidToStringA, and
 * 2000 values from UuidCreate are checked for layout, version, variant and repeats. Both tests go
 * through a helper that copies the text and frees the buffer the call allocated. Where _WIN32 is
 * not defined, a third test passes null arguments.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "buildhost/BuildHost.h"
#include "platform/win32.h"

namespace {

// By value: MinGW-w64 declares UuidToStringA's UUID non-const.
std::string ToString(UUID uuid) {
    RPC_CSTR text = nullptr;
    EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
    std::string result(reinterpret_cast<char*>(text));
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
    if (!BuildHost::UnderWine()) {  // Wine 8 leaves the freed pointer as it was
        EXPECT_EQ(text, nullptr);
    }
    return result;
}

TEST(Uuid, StringFormOfAKnownValue) {
    // The first three fields are integers and print highest digit first, whatever their byte order
    // in memory; the eight bytes print in array order, two before the last hyphen and six after
    // it.
    const UUID clsid = {0x19369725, 0x3BC6, 0x4AA4, {0x9E, 0x14, 0x60, 0x3C, 0xAE, 0xBA, 0x5F, 0x0D}};
    EXPECT_EQ(ToString(clsid), "19369725-3bc6-4aa4-9e14-603caeba5f0d");
}

TEST(Uuid, RandomVersionFourAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        UUID uuid{};
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        const std::string s = ToString(uuid);
        ASSERT_EQ(s.size(), 36u);
        for (size_t k = 0; k < s.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(s[k], '-') << s;
            } else {
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(s[k])) && !std::isupper(s[k])) << s;
            }
        }
        // Character 14 opens the third group and holds the version. Character 19 opens the fourth,
        // whose top two bits are 10 in the standard variant: 8, 9, a or b.
        EXPECT_EQ(s[14], '4') << s;
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        EXPECT_TRUE(seen.insert(s).second) << s;
    }
}

// The stand-in's checks; Windows' RPC run time does not test for null pointers.
#ifndef _WIN32
TEST(Uuid, NullArgumentsAreRejected) {
    RPC_CSTR text = nullptr;
    UUID uuid{};
    EXPECT_NE(UuidCreate(nullptr), RPC_S_OK);
    EXPECT_NE(UuidToStringA(nullptr, &text), RPC_S_OK);
    EXPECT_NE(UuidToStringA(&uuid, nullptr), RPC_S_OK);
    EXPECT_NE(RpcStringFreeA(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);  // freeing a null string is harmless
}
#endif

}  // namespace
