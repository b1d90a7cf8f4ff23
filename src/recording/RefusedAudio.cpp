#include "recording/RefusedAudio.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<size_t> testByteLimit{0};

size_t ByteLimit() {
    const size_t limit = testByteLimit.load();
    return limit != 0 ? limit : RefusedAudio::kByteLimit;
}

}  // namespace

namespace RefusedAudioTesting {
void SetByteLimit(size_t bytes) {
    testByteLimit.store(bytes);
}
}  // namespace RefusedAudioTesting

bool RefusedAudio::Hold(const SampleDescriptor& descriptor, const BYTE* payload, int silentByte) {
    if (descriptor.size < 0 || chunks_.size() >= kChunkLimit) {
        return false;
    }
    const auto size = static_cast<size_t>(descriptor.size);
    Chunk chunk;
    chunk.descriptor = descriptor;
    chunk.silentByte = silentByte;
    if (payload != nullptr && bytes_ + size <= ByteLimit()) {
        chunk.bytes.assign(payload, payload + size);
        bytes_ += size;
    } else if (silentByte < 0) {
        return false;
    }
    chunks_.push_back(std::move(chunk));
    return true;
}

const BYTE* RefusedAudio::FrontPayload() {
    Chunk& chunk = chunks_.front();
    if (!chunk.bytes.empty() || chunk.descriptor.size == 0) {
        return chunk.bytes.data();
    }
    silence_.assign(static_cast<size_t>(chunk.descriptor.size), static_cast<BYTE>(chunk.silentByte));
    return silence_.data();
}

void RefusedAudio::PopFront() {
    bytes_ -= chunks_.front().bytes.size();
    chunks_.pop_front();
    if (chunks_.empty()) {
        silence_ = {};
    }
}

void RefusedAudio::Clear() {
    chunks_.clear();
    bytes_ = 0;
    silence_ = {};
}
