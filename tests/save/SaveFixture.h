// Recordings filled directly through RecordSession and handed to the real
// filter's finished queue, the host's save callbacks recorded, and the saved
// file read back through ClipStore.
#pragma once

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineFixture.h"
#include "recording/RecordSession.h"
#include "ringbuffer/KeyFrameRingBuffer.h"
#include "ringbuffer/RingBufferFileSet.h"

namespace SaveTest {

using namespace Engine;

// The arguments of one save-done callback, kept in the order they arrived.
struct DoneNotice {
    bool aborted;
    double fps;
    bool endedByTrigger;
    bool empty;
};

struct Frame {
    bool key;
    int64_t time;
    int size;  // payload bytes
};

// Every sample of one stream of a saved file.
inline std::vector<Frame> ReadStream(const std::string& path, int stream) {
    std::vector<Frame> frames;
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    // A file that cannot be opened gives the same empty result as a stream without samples.
    if (file == nullptr) {
        return frames;
    }
    int count = 0;
    if (ClipStore::AVIGetSampleCount(file, stream, &count)) {
        std::vector<char> buffer(1 << 20);
        // Samples are numbered from 1. One that cannot be read is skipped, so the result may be
        // shorter than the stream's count.
        for (int n = 1; n <= count; ++n) {
            // Set anew for each sample, because the call takes the buffer's capacity here and puts
            // the sample's length in its place.
            int size = static_cast<int>(buffer.size());
            LONG flags = 0;
            int64_t time = -1;
            if (ClipStore::AVIGetSample(file, stream, n, buffer.data(), &size, &flags, &time)) {
                // The length read includes the 8 bytes of chunk header, identifier and size, ahead
                // of the payload: 1032 read means 1024 of payload.
                frames.push_back({(flags & AVIIF_KEYFRAME) != 0, time, size - 8});
            }
        }
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    return frames;
}

// The scale of stream 0, or 0 when the file cannot be opened, as the header starts zeroed.
inline DWORD VideoScale(const std::string& path) {
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    AVIStreamHeader header{};
    if (file != nullptr) {
        ClipStore::AVIGetStrlStreamHeader(file, 0, &header);
        std::string message;
        (void)ClipStore::AVIFileClose(&file, false, message);
    }
    return header.dwScale;
}

}  // namespace SaveTest

class SaveFixture : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        host_->SetSaveDoneCallback(&SaveFixture::OnDone, this);
        host_->SetProgressCallback(&SaveFixture::OnProgress, this);
    }
    // Stops a save before the base class takes the filter down, since the callbacks hold a pointer
    // to this object.
    void TearDown() override {
        if (host_ != nullptr) {
            host_->AbortSave();
        }
        EngineFixture::TearDown();
    }

    // The caller owns the open session until it passes it to Finish.
    std::unique_ptr<RecordSession> Make(const std::string& name = "out.avi") {
        auto session = std::make_unique<RecordSession>(filter_, Path(name));
        session->Open(SampleSettings(), *filter_->GetMediaInfo());
        return session;
    }
    bool Feed(RecordSession* session, uint16_t chunkType, int64_t time, int size = Engine::kPayload) {
        SampleDescriptor d = Engine::Descriptor(chunkType, time, size);
        std::vector<unsigned char> data = Engine::Payload(time, size);
        return session->ProcessSample(SampleSettings(), &d, data.data()).stored;
    }
    // Video at 25 fps from start, a key frame every keyEvery frames.
    void FeedVideo(RecordSession* session, int64_t start, int count, int keyEvery = 10) {
        for (int i = 0; i < count; ++i) {
            // A keyEvery of 0 gives no key frames at all, and testing it first keeps the remainder
            // from dividing by zero.
            const bool key = keyEvery > 0 && i % keyEvery == 0;
            // A failed assertion leaves only this helper; the calling test runs on.
            ASSERT_TRUE(Feed(session, key ? Engine::kKey : Engine::kFrame, start + i * 40 * Engine::kMs));
        }
    }
    // As Stop does: the segments' files closed, then the recording queued.
    void Finish(std::unique_ptr<RecordSession> session) {
        session->CloseAllSegments();
        session->SetPending(false);
        filter_->QueueFinishedRecording(std::move(session));
    }
    // Files left in the scratch folder other than the named outputs.
    std::vector<std::string> TemporaryFiles() const {
        std::vector<std::string> left;
        for (const std::string& name : Files()) {
            // Goes by the ending alone, whatever the rest of the name.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") {
                left.push_back(name);
            }
        }
        return left;
    }

    static HRESULT OnDone(bool aborted, double fps, void* context, bool endedByTrigger, bool empty) {
        auto* self = static_cast<SaveFixture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->done_.push_back({aborted, fps, endedByTrigger, empty});
        // Runs with mutex_ held, so the hook must not call Done(), which would lock the same mutex
        // again.
        if (self->onDone_) {
            self->onDone_();
        }
        return S_OK;
    }
    static HRESULT OnProgress(uint32_t* done, uint32_t* total, void* context) {
        auto* self = static_cast<SaveFixture*>(context);
        self->progressCalls_.fetch_add(1);
        uint32_t seen = self->maxDone_.load();
        // Keeps the highest count even when calls overlap. A failed exchange reloads seen: with 5
        // stored and 7 reported, another thread's 9 ends the loop and stays.
        while (*done > seen && !self->maxDone_.compare_exchange_weak(seen, *done)) {
        }
        self->lastTotal_.store(*total);
        if (self->onProgress_) {
            self->onProgress_(*done, *total);
        }
        return S_OK;
    }
    // Returns a copy made under the lock, so a test can look at it while a save is still
    // reporting.
    std::vector<SaveTest::DoneNotice> Done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

    std::mutex mutex_;
    std::vector<SaveTest::DoneNotice> done_;
    std::atomic<int> progressCalls_{0};
    std::atomic<uint32_t> maxDone_{0};
    std::atomic<uint32_t> lastTotal_{0};
    // Read without a lock, so set or clear it only while no save is running.
    std::function<void(uint32_t done, uint32_t total)> onProgress_;
    std::function<void()> onDone_;  // inside the done notice, with the notice recorded
};
