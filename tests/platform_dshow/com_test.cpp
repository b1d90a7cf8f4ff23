// BSTR layout, GUID constants and their text form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/dshow.h"

namespace {

// The tests check string allocation, GUID text conversion and HRESULT composition against literal
// values. PrefixOf reads the 32-bit byte count stored directly in front of a BSTR's text, by
// copying bytes, so that the layout itself is tested and not only the length functions. It needs a
// non-null string. Strings are freed by the test that allocated them.
UINT PrefixOf(BSTR text) {
    UINT prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<const BYTE*>(text) - sizeof(UINT), sizeof(UINT));
    return prefix;
}

TEST(Bstr, LengthPrefixHoldsTheByteCountAndTextIsTerminated) {
    BSTR text = SysAllocString(OLESTR("Input"));
    ASSERT_NE(text, nullptr);
    // 5 characters of 2 bytes each make 10. The terminator exists but is not counted.
    EXPECT_EQ(PrefixOf(text), 10u);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(SysStringByteLen(text), 10u);
    EXPECT_EQ(text[5], 0);
    EXPECT_EQ(std::basic_string<WCHAR>(text), OLESTR("Input"));
    SysFreeString(text);
}

TEST(Bstr, LengthCountsEmbeddedZerosAndNullTextAllocatesRoom) {
    const OLECHAR withZero[] = {OLESTR('a'), 0, OLESTR('b')};
    // The length is passed in, so the zero in the middle does not end the copy and all 3
    // characters are kept.
    BSTR text = SysAllocStringLen(withZero, 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(text[2], OLESTR('b'));
    EXPECT_EQ(text[3], 0);
    SysFreeString(text);

    // With no source text the 4 characters have no defined content, so only the length and the
    // terminator are checked.
    BSTR room = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(SysStringLen(room), 4u);
    EXPECT_EQ(room[4], 0);
    SysFreeString(room);

    BSTR odd = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    // 3 bytes hold one whole 2-byte character. The character count rounds down while the byte
    // count keeps the odd byte.
    EXPECT_EQ(SysStringLen(odd), 1u);
    SysFreeString(odd);
}

TEST(Bstr, NullAndOversizedRequests) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    // The byte count of 2^31 characters does not fit the 32-bit prefix.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    // Empty text still yields an allocated string, unlike null text, and it has to be freed as
    // well.
    BSTR empty = SysAllocString(OLESTR(""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

// The documented Windows values, written independently of the constants.
TEST(Guids, ConstantsHaveTheirDocumentedValues) {
    // Holds a pointer to the constant, so the comparison uses the very object that other code
    // links against.
    struct Case {
        const GUID* guid;
        const char* text;
    };
    // Some rows differ very little: the four H.264 subtypes vary only in the last two digits of
    // the first group, so constants mixed up with each other would fail here.
    const Case cases[] = {
        {&IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
        {&IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
        {&IID_IPersist, "{0000010C-0000-0000-C000-000000000046}"},
        {&IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
        {&IID_IMediaFilter, "{56A86899-0AD4-11CE-B03A-0020AF0BA770}"},
        {&IID_IPin, "{56A86891-0AD4-11CE-B03A-0020AF0BA770}"},
        {&IID_IMemInputPin, "{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"},
        {&IID_IMediaSample, "{56A8689A-0AD4-11CE-B03A-0020AF0BA770}"},
        {&IID_IMediaSeeking, "{36B73880-C2C8-11CF-8B46-00805F6CEF60}"},
        {&IID_IConfigAviMux, "{5ACD6AA0-F482-11CE-8B67-00AA00A3F1A6}"},
        {&IID_IAMovieSetup, "{A3D8CEC0-7E5A-11CF-BBC5-00805F6CEF20}"},
        {&MEDIATYPE_Stream, "{E436EB83-524F-11CE-9F53-0020AF0BA770}"},
        {&MEDIATYPE_Video, "{73646976-0000-0010-8000-00AA00389B71}"},
        {&MEDIATYPE_Audio, "{73647561-0000-0010-8000-00AA00389B71}"},
        {&MEDIASUBTYPE_Avi, "{E436EB88-524F-11CE-9F53-0020AF0BA770}"},
        {&MEDIASUBTYPE_PCM, "{00000001-0000-0010-8000-00AA00389B71}"},
        {&MEDIASUBTYPE_H264, "{34363248-0000-0010-8000-00AA00389B71}"},
        {&MEDIASUBTYPE_h264, "{34363268-0000-0010-8000-00AA00389B71}"},
        {&MEDIASUBTYPE_X264, "{34363258-0000-0010-8000-00AA00389B71}"},
        {&MEDIASUBTYPE_x264, "{34363278-0000-0010-8000-00AA00389B71}"},
        {&FORMAT_VideoInfo, "{05589F80-C356-11CE-BF01-00AA0055595A}"},
        {&FORMAT_WaveFormatEx, "{05589F81-C356-11CE-BF01-00AA0055595A}"},
        {&FORMAT_VideoInfo2, "{F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA}"},
        {&TIME_FORMAT_MEDIA_TIME, "{7B785574-8C82-11CF-BC0C-00AA00AC74F6}"},
        {&TIME_FORMAT_FRAME, "{7B785570-8C82-11CF-BC0C-00AA00AC74F6}"},
    };
    for (const Case& c : cases) {
        // Formatting and parsing are both held against the literal text. A round trip alone would
        // miss an error made the same way in both directions.
        EXPECT_EQ(Platform::GuidToString(*c.guid), c.text);
        auto parsed = Platform::GuidFromString(c.text);
        // The value is dereferenced next, so a failed parse has to stop the test.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, *c.guid) << c.text;
    }
}

TEST(Guids, ParsingAcceptsBareAndLowerCaseAndRefusesMalformedText) {
    auto bare = Platform::GuidFromString("e436eb83-524f-11ce-9f53-0020af0ba770");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(*bare, MEDIATYPE_Stream);
    // In order: no text, braces only, one digit too few, one too many, a wrong separator, a letter
    // that is not hexadecimal, and a brace missing at either end. Braces may be left out only as a
    // pair.
    for (const char* bad :
         {"", "{}", "{E436EB83-524F-11CE-9F53-0020AF0BA77}", "{E436EB83-524F-11CE-9F53-0020AF0BA7700}",
          "{E436EB83x524F-11CE-9F53-0020AF0BA770}", "{G436EB83-524F-11CE-9F53-0020AF0BA770}",
          "E436EB83-524F-11CE-9F53-0020AF0BA770}", "{E436EB83-524F-11CE-9F53-0020AF0BA770"}) {
        EXPECT_FALSE(Platform::GuidFromString(bad).has_value()) << bad;
    }
}

TEST(Guids, WideTextRoundTrip) {
    // 36 characters of digits and hyphens, 2 braces and the terminator make 39. The returned count
    // includes the terminator, and 0 means the buffer was too small.
    OLECHAR text[39];
    EXPECT_EQ(StringFromGUID2(FORMAT_VideoInfo, text, 38), 0);  // no room for the terminator
    ASSERT_EQ(StringFromGUID2(FORMAT_VideoInfo, text, 39), 39);
    EXPECT_EQ(std::basic_string<WCHAR>(text), OLESTR("{05589F80-C356-11CE-BF01-00AA0055595A}"));
    CLSID parsed{};
    ASSERT_EQ(CLSIDFromString(text, &parsed), S_OK);
    EXPECT_EQ(parsed, FORMAT_VideoInfo);
    // The closing brace is missing here, and the wide parser refuses that too.
    EXPECT_EQ(CLSIDFromString(OLESTR("{05589F80-C356-11CE-BF01-00AA0055595A"), &parsed), CO_E_CLASSSTRING);
}

TEST(HResults, FacilityCodesComposeAsOnWindows) {
    EXPECT_EQ(MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x50B), static_cast<HRESULT>(0x8004050Bu));
    // 112 is 0x70 and goes into the low 16 bits, below the error bit and the Win32 facility 7.
    EXPECT_EQ(HRESULT_FROM_WIN32(112), static_cast<HRESULT>(0x80070070u));  // disk full
    // Zero means success and must stay 0. Composing it like the others would give the failure code
    // 0x80070000.
    EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
    EXPECT_EQ(HRESULT_FROM_WIN32(8), static_cast<HRESULT>(0x80070008u));
}

}  // namespace
