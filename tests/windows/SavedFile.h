// What a saved file holds, read through the host kit's AVI reader.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HostKit.h"

namespace WindowsTest {

// Video chunks of the AVI at path (UTF-8); -1, with a test failure, when it
// cannot be read.
inline int64_t VideoFrames(const std::string& path) {
    std::string error;
    std::unique_ptr<HostKit::AviFileSource> saved = HostKit::AviFileSource::Open(path, &error);
    if (saved == nullptr) {
        ADD_FAILURE() << path << ": " << error;
        return -1;
    }
    int64_t count = 0;
    for (const HostKit::SourceChunk& chunk : saved->Chunks()) {
        count += chunk.stream == saved->VideoStreamNumber() ? 1 : 0;
    }
    return count;
}

}  // namespace WindowsTest
