// Little-endian RIFF helpers: four-character codes, chunk ids of AVI data
// chunks and a byte builder for headers and index chunks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace ClipStore::Riff {

constexpr FOURCC Fcc(char a, char b, char c, char d) {
    return static_cast<FOURCC>(static_cast<uint8_t>(a)) |
           (static_cast<FOURCC>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<FOURCC>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<FOURCC>(static_cast<uint8_t>(d)) << 24);
}

inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
    return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void Put64(uint8_t* p, uint64_t v) {
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Id of a data chunk: two decimal digits of the stream, then the two letters
// of the chunk type ('db' == 0x6462 gives "00db").
inline FOURCC DataChunkId(int stream, WORD chunkType) {
    return Fcc(static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10),
               static_cast<char>(chunkType >> 8), static_cast<char>(chunkType & 0xFF));
}
// "ix##" of an OpenDML standard index.
inline FOURCC IndexChunkId(int stream) {
    return Fcc('i', 'x', static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10));
}
// Stream number of a chunk id "##xx", -1 when the first two bytes are not digits.
inline int StreamOfChunkId(FOURCC id) {
    const int a = static_cast<int>(id & 0xFF) - '0';
    const int b = static_cast<int>((id >> 8) & 0xFF) - '0';
    return (a >= 0 && a <= 9 && b >= 0 && b <= 9) ? a * 10 + b : -1;
}
// The chunk type of a data chunk id as the 16-bit code ('db' == 0x6462).
inline WORD ChunkTypeOfChunkId(FOURCC id) {
    return static_cast<WORD>((((id >> 16) & 0xFF) << 8) | ((id >> 24) & 0xFF));
}

// The 8-byte header in front of a data chunk's payload: its id and its size.
constexpr int32_t kChunkHeaderSize = 8;
struct DataChunkHeader {
    int stream = -1;     // StreamOfChunkId: -1 when the id does not begin with two digits
    WORD chunkType = 0;  // ChunkTypeOfChunkId
    uint32_t size = 0;   // payload bytes as the header gives them
};
// p holds at least kChunkHeaderSize bytes.
inline DataChunkHeader ReadDataChunkHeader(const uint8_t* p) {
    const FOURCC id = Get32(p);
    return {StreamOfChunkId(id), ChunkTypeOfChunkId(id), Get32(p + 4)};
}

// Printable form of a FOURCC; bytes outside ASCII print as '.'.
inline std::string FccText(FOURCC id) {
    std::string s(4, '.');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((id >> (8 * i)) & 0xFF);
        if (c >= 0x20 && c < 0x7F) {
            s[static_cast<size_t>(i)] = c;
        }
    }
    return s;
}

// Appends little-endian values; Patch32 fills in a size once it is known.
class ByteBuilder {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) {
        uint8_t b[2];
        Put16(b, v);
        Bytes(b, 2);
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        Put32(b, v);
        Bytes(b, 4);
    }
    void U64(uint64_t v) {
        uint8_t b[8];
        Put64(b, v);
        Bytes(b, 8);
    }
    void Bytes(const void* p, size_t n) {
        if (n > 0) {
            const auto* b = static_cast<const uint8_t*>(p);
            bytes_.insert(bytes_.end(), b, b + n);
        }
    }
    void Zeros(size_t n) { bytes_.resize(bytes_.size() + n, 0); }
    // Opens a chunk (id and a size to be patched); returns its offset.
    size_t Begin(FOURCC id) {
        const size_t at = bytes_.size();
        U32(id);
        U32(0);
        return at;
    }
    size_t BeginList(FOURCC listType) {
        const size_t at = Begin(Fcc('L', 'I', 'S', 'T'));
        U32(listType);
        return at;
    }
    // Closes a chunk opened at `at`: patches its size and adds the pad byte.
    void End(size_t at) {
        Patch32(at + 4, static_cast<uint32_t>(bytes_.size() - at - 8));
        if (bytes_.size() & 1) {
            U8(0);
        }
    }
    void Patch32(size_t at, uint32_t v) { Put32(bytes_.data() + at, v); }
    size_t Size() const { return bytes_.size(); }
    const uint8_t* Data() const { return bytes_.data(); }
    std::vector<uint8_t>& Vector() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace ClipStore::Riff
