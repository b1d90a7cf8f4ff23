// Media types as an AVI multiplexer's inputs carry them, the stream facts
// it writes for them, and the wide strings of the host interface.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

#include "HostKit.h"

namespace HostKit {

namespace {

// Uncompressed RGB subtypes other than RGB24 (E436EB7A..E436EB7E).
GUID RgbSubtype(uint32_t data1) {
    return GUID{data1, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
}

// Copies the bytes out, since a value inside a format block need not be aligned for T. The caller
// checks that offset plus sizeof(T) lies within the block.
template <typename T>
T ReadAt(const BYTE* block, size_t offset) {
    T value;
    std::memcpy(&value, block + offset, sizeof(T));
    return value;
}

// Brings a frame rate fraction to lowest terms and then into 32 bits. For 400000 over 10,000,000
// the divisor is 400000, which leaves 1 over 25.
void ReduceRate(uint64_t* scale, uint64_t* rate) {
    const uint64_t divisor = std::gcd(*scale, *rate);
    // Two zeros have a divisor of zero, so this test also keeps the division below from failing.
    if (divisor > 1) {
        *scale /= divisor;
        *rate /= divisor;
    }
    // Both halves are taken together to keep the ratio nearly the same, and rounded up so that a
    // small nonzero value cannot become zero.
    while (*scale > 0xFFFFFFFFu || *rate > 0xFFFFFFFFu) {
        *scale = (*scale + 1) / 2;
        *rate = (*rate + 1) / 2;
    }
}

}  // namespace

// Decodes UTF-8 by hand into UTF-16 units. The caller owns the result and frees it with
// SysFreeString; it is null when the allocation fails.
BSTR MakeBstr(const std::string& utf8) {
    std::vector<OLECHAR> units;
    // No sequence yields more units than it has bytes: four bytes give two units, and a bad byte
    // gives one.
    units.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // This replacement character stands for a byte that cannot start a sequence, such as a
        // lone continuation byte.
        uint32_t code = 0xFFFD;
        size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        }
        if (length > 1) {
            // The length is tested first, so a sequence cut off by the end of the string is not
            // read past it.
            bool valid = i + length <= utf8.size();
            for (size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(utf8[i + k]);
                valid = (next & 0xC0) == 0x80;
                code = (code << 6) | (next & 0x3Fu);
            }
            // A broken sequence uses up just its first byte, and decoding resumes at the next one,
            // so valid text after the damage survives.
            if (!valid) {
                code = 0xFFFD;
                length = 1;
            }
        }
        i += length;
        // Codes above 16 bits become a surrogate pair. F0 9F 98 80 decodes to 1F600; less 10000
        // that is F600, which gives D83D and DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<OLECHAR>(0xD800 + (code >> 10)));
            units.push_back(static_cast<OLECHAR>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<OLECHAR>(code));
        }
    }
    // The length is passed explicitly, so a zero character inside the text does not end it.
    return SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
}

// The reverse of MakeBstr, again by stored length and not by a terminator. A null string gives an
// empty result.
std::string FromBstr(BSTR text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    const UINT length = SysStringLen(text);
    for (UINT i = 0; i < length; ++i) {
        uint32_t code = static_cast<uint16_t>(text[i]);
        // A high surrogate is joined with the low one after it: D83D and DE00 give 1F600. Without
        // a partner it falls through and is written as a three-byte sequence of its own.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                // The low half is already used, so the loop must not meet it again.
                ++i;
            }
        }
        // The sequence length follows from the size of the code: E9 becomes C3 A9, and 20AC
        // becomes E2 82 AC.
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// The high byte comes first, so 0x6463 reads "dc".
std::string ChunkTypeText(WORD chunkType) {
    return std::string{static_cast<char>(chunkType >> 8), static_cast<char>(chunkType & 0xFF)};
}

// Puts the code into the first field of the common subtype GUID. Wave format tags use the same
// pattern, which is why WaveMediaType calls this too.
GUID FourccSubtype(DWORD fourcc) {
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

LONG PictureRows(LONG biHeight) {
    // The smallest LONG has no positive counterpart, and negating it would overflow, so it is
    // clamped to the largest.
    if (biHeight == std::numeric_limits<LONG>::min()) {
        return std::numeric_limits<LONG>::max();
    }
    // A negative height marks a top-down bitmap; the number of rows is its magnitude.
    return biHeight < 0 ? -biHeight : biHeight;
}

CMediaType AviStreamMediaType() {
    CMediaType type(&MEDIATYPE_Stream);
    type.SetSubtype(&MEDIASUBTYPE_Avi);
    type.SetFormatType(&FORMAT_None);
    type.SetVariableSize();
    return type;
}

// Builds a VIDEOINFOHEADER block with the extra bytes, colour masks or codec data, directly behind
// the bitmap header. DescribeMediaType relies on that layout when it cuts out the stream format.
CMediaType VideoInfoMediaType(const BITMAPINFOHEADER& bitmap, REFERENCE_TIME avgTimePerFrame,
                              const std::vector<BYTE>& extra) {
    CMediaType type(&MEDIATYPE_Video);
    GUID subtype = FourccSubtype(bitmap.biCompression);
    if (bitmap.biCompression == BI_BITFIELDS) {
        // RGB565 or RGB555 by the green mask, RGB32, as a capture filter names them.
        DWORD green = 0;
        // The masks are stored in the order red, green, blue, so green is the second DWORD. With
        // fewer than two masks green stays zero, and a 16-bit picture is named by the last choice
        // below.
        if (extra.size() >= 2 * sizeof(DWORD)) {
            std::memcpy(&green, extra.data() + sizeof(DWORD), sizeof green);
        }
        // Six green bits, mask 07E0, tell 565 from 555; at 32 bits the mask is not consulted.
        subtype = RgbSubtype(bitmap.biBitCount == 32 ? 0xE436EB7E
                             : green == 0x07E0       ? 0xE436EB7B
                                                     : 0xE436EB7C);
    } else if (bitmap.biCompression == BI_RGB) {
        switch (bitmap.biBitCount) {
            case 32:
                subtype = RgbSubtype(0xE436EB7E);
                break;
            case 16:
                subtype = RgbSubtype(0xE436EB7C);
                break;
            case 8:
                subtype = RgbSubtype(0xE436EB7A);
                break;
            default:
                subtype = MEDIASUBTYPE_RGB24;
                break;
        }
    }
    type.SetSubtype(&subtype);
    type.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER header{};
    const LONG height = PictureRows(bitmap.biHeight);
    header.rcSource = RECT{0, 0, bitmap.biWidth, height};
    header.rcTarget = header.rcSource;
    header.AvgTimePerFrame = avgTimePerFrame;
    // A frame time of zero would divide by zero, so the bit rate then stays zero. Otherwise it is
    // bits per frame times frames per second: 230400 bytes at 400000 units of 100 ns give
    // 46,080,000. Larger results are capped to what a DWORD holds.
    if (avgTimePerFrame > 0) {
        header.dwBitRate =
            static_cast<DWORD>(std::min<uint64_t>(0xFFFFFFFFu, uint64_t{bitmap.biSizeImage} * 8 * 10'000'000 /
                                                                   static_cast<uint64_t>(avgTimePerFrame)));
    }
    header.bmiHeader = bitmap;
    std::vector<BYTE> block(sizeof(header) + extra.size());
    std::memcpy(block.data(), &header, sizeof(header));
    if (!extra.empty()) {
        std::memcpy(block.data() + sizeof(header), extra.data(), extra.size());
    }
    type.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    // Plain RGB frames have one fixed size and do not depend on each other. Other compressions,
    // BI_BITFIELDS included, are declared as varying in size.
    if (bitmap.biCompression == BI_RGB) {
        type.SetSampleSize(bitmap.biSizeImage);
        type.SetTemporalCompression(FALSE);
    } else {
        type.SetVariableSize();
        type.SetTemporalCompression(TRUE);
    }
    return type;
}

CMediaType VideoMediaType(LONG width, LONG height, WORD bitCount, DWORD compression,
                          REFERENCE_TIME avgTimePerFrame) {
    BITMAPINFOHEADER bitmap{};
    bitmap.biSize = sizeof(BITMAPINFOHEADER);
    bitmap.biWidth = width;
    bitmap.biHeight = height;
    bitmap.biPlanes = 1;
    bitmap.biBitCount = bitCount;
    bitmap.biCompression = compression;
    // Bitmap rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, rounded up to 16
    // bytes. The sum is done in 64 bits so that a wide picture does not overflow it.
    const uint64_t stride = (uint64_t{static_cast<uint32_t>(width)} * bitCount + 31) / 32 * 4;
    bitmap.biSizeImage = static_cast<DWORD>(stride * static_cast<uint32_t>(PictureRows(height)));
    return VideoInfoMediaType(bitmap, avgTimePerFrame);
}

CMediaType WaveMediaType(const WAVEFORMATEX& format, const std::vector<BYTE>& extra) {
    CMediaType type(&MEDIATYPE_Audio);
    GUID subtype = FourccSubtype(format.wFormatTag);
    // In the extensible layout the real subtype GUID follows two bytes of sample bits and a
    // four-byte channel mask, hence offset 6 and at least 22 bytes. A shorter block keeps the
    // subtype made from the tag.
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && extra.size() >= 22) {
        std::memcpy(&subtype, extra.data() + 6, sizeof(GUID));
    }
    type.SetSubtype(&subtype);
    type.SetFormatType(&FORMAT_WaveFormatEx);
    WAVEFORMATEX header = format;
    // The size comes from the bytes really appended, whatever the caller left in cbSize.
    header.cbSize = static_cast<WORD>(extra.size());
    std::vector<BYTE> block(sizeof(header) + extra.size());
    std::memcpy(block.data(), &header, sizeof(header));
    if (!extra.empty()) {
        std::memcpy(block.data() + sizeof(header), extra.data(), extra.size());
    }
    type.SetFormat(block.data(), static_cast<ULONG>(block.size()));
    type.SetSampleSize(format.nBlockAlign);
    return type;
}

CMediaType PcmMediaType(WORD channels, DWORD samplesPerSecond, WORD bitsPerSample) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = samplesPerSecond;
    format.wBitsPerSample = bitsPerSample;
    // Bits are rounded up to whole bytes per channel: two channels of 12 bits take 4 bytes a
    // block, or 192000 bytes a second at 48000 samples.
    format.nBlockAlign = static_cast<WORD>(channels * ((bitsPerSample + 7) / 8));
    format.nAvgBytesPerSec = samplesPerSecond * format.nBlockAlign;
    return WaveMediaType(format);
}

// Turns a format block back into the facts of a stream header. It returns false for a format it
// does not know or a block too short for its header; past the null check, format has then been
// reset to its defaults.
bool DescribeMediaType(const AM_MEDIA_TYPE& type, StreamFormat* format) {
    if (format == nullptr || type.pbFormat == nullptr) {
        return false;
    }
    *format = StreamFormat{};
    const BYTE* block = type.pbFormat;
    const size_t length = type.cbFormat;
    const bool info1 = type.formattype == FORMAT_VideoInfo && length >= sizeof(VIDEOINFOHEADER);
    const bool info2 = type.formattype == FORMAT_VideoInfo2 && length >= sizeof(VIDEOINFOHEADER2);
    if (info1 || info2) {
        const size_t headerSize = info1 ? sizeof(VIDEOINFOHEADER) : sizeof(VIDEOINFOHEADER2);
        // The bitmap header is the last member of both structures, so its offset is the structure
        // size less its own.
        const size_t bitmapOffset = headerSize - sizeof(BITMAPINFOHEADER);
        const auto bitmap = ReadAt<BITMAPINFOHEADER>(block, bitmapOffset);
        format->video = true;
        // The copy runs to the end of the block, so colour masks and codec data behind the bitmap
        // header come along.
        format->strf.assign(block + bitmapOffset, block + length);
        // AvgTimePerFrame sits at the same offset in both header versions, so one offset serves
        // for both.
        format->avgTimePerFrame = ReadAt<REFERENCE_TIME>(block, offsetof(VIDEOINFOHEADER, AvgTimePerFrame));
        // Without a frame time, 400000 units of 100 ns are assumed, which is 25 frames a second.
        uint64_t scale =
            format->avgTimePerFrame > 0 ? static_cast<uint64_t>(format->avgTimePerFrame) : 400000;
        uint64_t rate = 10'000'000;
        ReduceRate(&scale, &rate);
        format->scale = static_cast<DWORD>(scale);
        format->rate = static_cast<DWORD>(rate);
        format->handler = bitmap.biCompression;
        format->width = bitmap.biWidth;
        format->height = PictureRows(bitmap.biHeight);
        return true;
    }
    if (type.formattype == FORMAT_WaveFormatEx && length >= sizeof(WAVEFORMATEX)) {
        const auto wave = ReadAt<WAVEFORMATEX>(block, 0);
        // The claimed cbSize may exceed what follows the header, so the smaller of the two is used
        // and the copy below stays inside the block.
        const size_t extra = std::min<size_t>(wave.cbSize, length - sizeof(WAVEFORMATEX));
        format->audio = true;
        format->wave = wave;
        format->wave.cbSize = static_cast<WORD>(extra);
        format->strf.assign(block, block + sizeof(WAVEFORMATEX) + extra);
        // The copied bytes still hold the claimed cbSize; the corrected header goes over them so
        // that strf agrees with itself.
        std::memcpy(format->strf.data(), &format->wave, sizeof(WAVEFORMATEX));
        // Rate over scale gives blocks per second: 192000 over 4 is 48000. The minimum of 1 keeps
        // a zero block size from becoming a zero divisor.
        format->scale = std::max<DWORD>(1, wave.nBlockAlign);
        format->rate = wave.nAvgBytesPerSec;
        format->sampleSize = wave.nBlockAlign;
        return true;
    }
    return false;
}

}  // namespace HostKit
