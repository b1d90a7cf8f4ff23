// The graph's state changes around the base filter's: the filter's own
// running, paused and stopped flags, the per-run counters of the sample path,
// the multiplexer's seeking interface, paused intervals kept out of the
// recording, and the recording queued for saving at Stop.
#include "filter/ZFileWriterFilter.h"
#include "platform/win32.h"
#include "recording/RecordSession.h"

// The rate window, the audio clock and the read-out values that Run from
// stopped and Stop both start afresh.
void ZFileWriterFilter::ResetRateCounters() {
    rateWindowStart_ = 0;
    rateWindowLast_ = 0;
    rateWindowFrames_ = 0;
    audioTime_ = 0.0;
    frameRate_ = 0.0f;
    insertedFrames_ = 0;
}

STDMETHODIMP ZFileWriterFilter::Pause() {
    return AtComBoundary([&]() -> HRESULT {
        CAutoLock graph(graphLock_);
        CAutoLock samples(&sampleLock_);
        // Only a recording with samples has a duration for the pause to leave.
        if (!graphPaused_ && current_ != nullptr && current_->HasSamples()) {
            pauseTick_ = timeGetTime();
        }
        graphPaused_ = true;
        return CBaseFilter::Pause();
    });
}

STDMETHODIMP ZFileWriterFilter::Run(REFERENCE_TIME start) {
    return AtComBoundary([&]() -> HRESULT {
        CAutoLock graph(graphLock_);
        CAutoLock samples(&sampleLock_);
        // A save in progress holds saveLock for its whole run.
        CAutoLock save(&saveWorker_.SaveLock());

        // From Stopped the base pauses first; doing that here keeps its pause
        // from setting graphPaused after this Run has cleared it.
        if (m_State == State_Stopped) {
            HRESULT hr = Pause();
            if (FAILED(hr)) {
                return hr;
            }
        }

        if (!running_) {
            videoWritten_ = 0;
            audioChunks_ = 0;
            videoSkipped_ = 0;
            lastFrameTime_ = -1;
            counterRebasePending_ = true;
            activeTriggers_ = 0;
            triggerActive_ = false;
            lastAddOk_ = true;
            refusedAudio_.Clear();
            ResetReportedTime();
            pauseTick_ = 0;
            ResetRateCounters();
            dropLevel_ = 0;
            goodFrameRun_ = 0;
            upstreamSeeking_ = upstreamFilter_.As<IMediaSeeking>(IID_IMediaSeeking);
            if (upstreamSeeking_ != nullptr) {
                upstreamSeeking_->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME);  // 100 ns units
            }
        }

        if (graphPaused_ && current_ != nullptr && current_->HasSamples() && pauseTick_ != 0) {
            const uint32_t pausedMs = timeGetTime() - pauseTick_;
            current_->SubtractPausedTime(static_cast<int64_t>(pausedMs) * 1'000'000);
            pauseTick_ = 0;
        }

        running_ = true;
        stopped_ = false;
        graphPaused_ = false;
        return CBaseFilter::Run(start);
    });
}

STDMETHODIMP ZFileWriterFilter::Stop() {
    return AtComBoundary([&]() -> HRESULT {
        HRESULT result = S_OK;
        {
            CAutoLock graph(graphLock_);
            CAutoLock samples(&sampleLock_);
            running_ = false;
            graphPaused_ = false;
            result = CBaseFilter::Stop();

            upstreamFilter_.Reset();
            upstreamSeeking_.Reset();

            stopped_ = true;
            ResetRateCounters();

            RetireCurrentRecording();
            // Prepared recordings never received a sample: nothing to save.
            while (preparedQueue_.PopFront() != nullptr) {
            }
        }
        DeliverErrorText(false, std::string());
        return result;
    });
}

void ZFileWriterFilter::RetireCurrentRecording() {
    if (current_ == nullptr) {
        return;
    }
    current_->CloseAllSegments();
    current_->SetPending(false);
    finishedQueue_.PushBack(std::move(current_));
}
