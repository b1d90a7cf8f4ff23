// Key pictures of the codecs whose multiplexer labels say nothing: H.264 as
// AVC1, H.265 and VP8. A multiplexer labels their chunks 'dc' whatever they
// hold; the sample path relabels the pictures a decoder can start from 'db'.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter/ZFileWriterFilter.h"

namespace {

// Calls unit(first byte of a NAL unit, its length) for each NAL unit of an
// access unit, until it returns true; true then. prefix 1 to 4: NAL units
// behind big-endian lengths of that many bytes, which must divide the chunk
// into whole units exactly; 0: Annex B; below 0 (the layout is not declared):
// Annex B when the chunk begins with a start code, else 4-byte lengths. A
// length of 256 to 511 bytes begins like a start code, so a declared layout
// is read as declared.
template <typename Unit>
bool AnyNalUnit(const BYTE* payload, LONG length, int prefix, Unit unit) {
    if (payload == nullptr || length < 4 || prefix > 4) {
        return false;
    }
    const auto size = static_cast<size_t>(length);
    const bool startCode =
        payload[0] == 0 && payload[1] == 0 && (payload[2] == 1 || (payload[2] == 0 && payload[3] == 1));
    const bool annexB = prefix == 0 || (prefix < 0 && startCode);
    if (prefix < 0) {
        prefix = 4;
    }
    if (annexB) {
        for (size_t i = 0; i + 3 < size; ++i) {
            if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1) {
                size_t end = i + 3;
                while (end + 2 < size &&
                       !(payload[end] == 0 && payload[end + 1] == 0 && payload[end + 2] <= 1)) {
                    ++end;
                }
                if (end + 2 >= size) {
                    end = size;
                }
                if (unit(payload + i + 3, end - (i + 3))) {
                    return true;
                }
                i = end - 1;
            }
        }
        return false;
    }
    const auto lengthPrefix = static_cast<size_t>(prefix);
    auto unitLengthAt = [&](size_t at) {
        size_t unitLength = 0;
        for (size_t b = 0; b < lengthPrefix; ++b) {
            unitLength = (unitLength << 8) | payload[at + b];
        }
        return unitLength;
    };
    // Whole units whose forbidden bit is clear, or it is no access unit of this layout.
    for (size_t at = 0; at < size;) {
        if (size - at <= lengthPrefix) {
            return false;
        }
        const size_t unitLength = unitLengthAt(at);
        if (unitLength == 0 || unitLength > size - at - lengthPrefix ||
            (payload[at + lengthPrefix] & 0x80) != 0) {
            return false;
        }
        at += lengthPrefix + unitLength;
    }
    for (size_t at = 0; at < size; at += lengthPrefix + unitLengthAt(at)) {
        if (unit(payload + at + lengthPrefix, unitLengthAt(at))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool ZFileWriterFilter::IsAvcKeyPicture(const BYTE* payload, LONG length, int lengthSize) {
    return AnyNalUnit(payload, length, lengthSize, [](const BYTE* unit, size_t size) {
        return size >= 1 && (unit[0] & 0x1F) == 5;  // IDR slice
    });
}

bool ZFileWriterFilter::IsHevcKeyPicture(const BYTE* payload, LONG length, int lengthSize) {
    return AnyNalUnit(payload, length, lengthSize, [](const BYTE* unit, size_t size) {
        const int type = size >= 2 ? (unit[0] >> 1) & 0x3F : -1;
        return type >= 16 && type <= 23;  // BLA, IDR, CRA and the reserved IRAP types
    });
}

bool ZFileWriterFilter::IsVp8KeyFrame(const BYTE* payload, LONG length) {
    // Frame tag: bit 0 clear for a key frame, then its start code 9D 01 2A.
    return payload != nullptr && length >= 10 && (payload[0] & 0x01) == 0 && payload[3] == 0x9D &&
           payload[4] == 0x01 && payload[5] == 0x2A;
}

int ZFileWriterFilter::NalLengthSizeOf(KeyFrameRule rule, const std::vector<BYTE>& configuration) {
    // AVCDecoderConfigurationRecord and HEVCDecoderConfigurationRecord both
    // begin with version 1 and name lengthSizeMinusOne in their low two bits.
    if (rule == KeyFrameRule::Avc && configuration.size() >= 5 && configuration[0] == 1) {
        return (configuration[4] & 0x03) + 1;
    }
    if (rule == KeyFrameRule::Hevc && configuration.size() >= 23 && configuration[0] == 1) {
        return (configuration[21] & 0x03) + 1;
    }
    // Parameter sets in Annex B: so are the pictures.
    if (configuration.size() >= 4 && configuration[0] == 0 && configuration[1] == 0) {
        return 0;
    }
    return -1;  // told by each chunk
}
