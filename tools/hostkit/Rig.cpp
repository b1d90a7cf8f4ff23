// The rig: recorder, multiplexer and capture side in one graph, played
// against a schedule of host calls on the injected clock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "HostKit.h"

namespace HostKit {

namespace {

// Text for the action record. A label given by the caller wins over the text derived from the
// kind.
std::string Describe(const Action& action) {
    if (!action.label.empty()) {
        return action.label;
    }
    auto n = [](int64_t value) { return std::to_string(value); };
    switch (action.kind) {
        case Action::TriggerCall:
            return "Trigger(" + n(action.a) + "," + n(action.b) + "," + n(action.c) + ")";
        case Action::PauseRecording:
            return "PauseRecording";
        case Action::ResumeRecording:
            return "ResumeRecording";
        case Action::SwitchToNext:
            return "SwitchToNextRecording";
        case Action::PrepareNext:
            return "PrepareNextRecording(" + action.path + ")";
        case Action::StartRecording:
            return "StartRecording(" + action.path + ")";
        case Action::SizeLimit:
            return "SetSizeLimit(" + n(action.a) + "," + n(action.b) + "," + n(action.c) + ")";
        case Action::Save:
            return "Save(" + n(action.c) + ")";
        case Action::PauseGraph:
            return "Pause";
        case Action::RunGraph:
            return "Run";
        case Action::StopGraph:
            return "Stop";
        case Action::PauseGraphFor:
            return "PauseFor(" + n(action.a) + ")";
        case Action::AdvanceClock:
            return "Advance(" + n(action.a) + ")";
        case Action::Custom:
            return "Custom";
    }
    return "?";
}

// Read from the steady clock, so a change of the system time does not disturb a real-time play.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SleepMs(int64_t ms) {
    // A negative wait means the moment has already passed, and the caller goes on at once.
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace

// ---- Actions and schedules ---------------------------------------------------------------------

namespace {

// What a, b and c mean depends on the kind. The factories below, Describe and Perform must agree
// on it; for a trigger they are the time before, the time after and the start flag.
Action MakeAction(Action::Kind kind, int64_t a = 0, int64_t b = 0, int64_t c = 0, std::string path = {}) {
    Action action;
    action.kind = kind;
    action.a = a;
    action.b = b;
    action.c = c;
    action.path = std::move(path);
    return action;
}

}  // namespace

Action Action::Trigger(int64_t preMs, int64_t postMs, bool start) {
    return MakeAction(TriggerCall, preMs, postMs, start ? 1 : 0);
}
Action Action::Pause() {
    return MakeAction(PauseRecording);
}
Action Action::Resume() {
    return MakeAction(ResumeRecording);
}
Action Action::Switch() {
    return MakeAction(SwitchToNext);
}
Action Action::Prepare(const std::string& path) {
    return MakeAction(PrepareNext, 0, 0, 0, path);
}
Action Action::Start(const std::string& path) {
    return MakeAction(StartRecording, 0, 0, 0, path);
}
Action Action::SetSizeLimit(LONG splitBuffer, LONG limitEnabled, LONG limit) {
    return MakeAction(SizeLimit, splitBuffer, limitEnabled, limit);
}
Action Action::SaveNow(bool async) {
    return MakeAction(Save, 0, 0, async ? 1 : 0);
}
Action Action::GraphPause() {
    return MakeAction(PauseGraph);
}
Action Action::GraphRun() {
    return MakeAction(RunGraph);
}
Action Action::GraphStop() {
    return MakeAction(StopGraph);
}
Action Action::GraphPauseFor(int64_t durationMs) {
    return MakeAction(PauseGraphFor, durationMs);
}
Action Action::Advance(int64_t durationMs) {
    return MakeAction(AdvanceClock, durationMs);
}
// An empty label is recorded as "Custom", and an empty function counts as success when performed.
Action Action::Call(const std::string& label, std::function<HRESULT(Rig&)> call) {
    Action action;
    action.kind = Custom;
    action.label = label;
    action.call = std::move(call);
    return action;
}

Schedule& Schedule::At(int64_t streamMs, Action action) {
    // Kept sorted by time; equal times in the order added.
    auto at = std::upper_bound(entries_.begin(), entries_.end(), streamMs,
                               [](int64_t time, const Entry& entry) { return time < entry.streamMs; });
    entries_.insert(at, Entry{streamMs, std::move(action)});
    return *this;
}

// ---- Rig ----------------------------------------------------------------------------------------------

Rig::Rig(IUnknown* recorder, Source& source, const RigOptions& options)
    : source_(source),
      options_(options),
      host_(options.host),
      recorderUnknown_(ComPtr<IUnknown>::Share(recorder)) {
    // An interface the recorder lacks leaves its pointer empty; Build then refuses with
    // E_NOINTERFACE.
    recorder_ = recorderUnknown_.As<IZFileWriterFilter>(IID_IZFileWriterFilter);
    recorderFilter_ = recorderUnknown_.As<IBaseFilter>(IID_IBaseFilter);
    // A period set in the options takes precedence; otherwise the host uses that of the source.
    if (options_.host.framePeriodNs <= 0) {
        host_.SetFramePeriodNs(source_.FramePeriodNs());
    }
    if (options_.clock == ClockMode::Virtual) {
        if (options_.virtualClock != nullptr) {
            clock_ = options_.virtualClock;
        } else {
            ownClock_ = std::make_unique<Platform::VirtualClock>();
            clock_ = ownClock_.get();
        }
        // Platform keeps using this clock until the destructor resets it, so a clock passed in the
        // options has to outlive the rig.
        Platform::SetClock(clock_);
    }
}

Rig::~Rig() {
    // Only the rig's own graph is stopped here; a graph passed in the options is left to its
    // owner.
    if (graph_ != nullptr && graph_->State() != State_Stopped) {
        graph_->Stop();
    }
    if (mux_ != nullptr) {
        // The pins are parted while the filters are still in their graph and still alive.
        mux_->DisconnectAll();
    }
    if (graph_ != nullptr) {
        graph_->RemoveAll();
        graph_.Reset();
    }
    if (outerGraph_) {
        // The caller's graph lives on, so just the rig's filters are taken out of it. Some may be
        // null when Build did not get that far.
        for (IBaseFilter* filter : {recorderFilter_.Get(), static_cast<IBaseFilter*>(mux_.Get()),
                                    static_cast<IBaseFilter*>(upstream_.Get())}) {
            if (filter != nullptr) {
                outerGraph_->RemoveFilter(filter);
            }
        }
    }
    mux_.Reset();
    upstream_.Reset();
    if (recorder_) {
        host_.Uninstall(recorder_.Get());
    }
    if (copy_ != nullptr) {
        std::fclose(copy_);
    }
    // ownClock_ is destroyed after this body, so Platform must let go of the clock first. In the
    // other clock modes nothing was set.
    if (clock_ != nullptr) {
        Platform::SetClock(nullptr);
    }
}

// Creates the filters, adds them to the graph, connects them and installs the host, in that order.
// Once a graph is set, a further call changes nothing and returns S_FALSE.
HRESULT Rig::Build() {
    if (!recorder_ || !recorderFilter_) {
        return E_NOINTERFACE;
    }
    if (graph_ != nullptr || outerGraph_) {
        return S_FALSE;
    }
    // The position in this list is the pin number on both the capture side and the multiplexer.
    std::vector<CMediaType> types;
    for (const SourceStream& stream : source_.Streams()) {
        types.push_back(stream.mediaType);
    }
    IFilterGraph* graph = options_.graph;
    if (graph != nullptr) {
        outerGraph_ = ComPtr<IFilterGraph>::Share(graph);
    } else {
        graph_ = ComPtr<Graph>(Graph::Create());
        graph = graph_.Get();
    }
    upstream_ = ComPtr<UpstreamSource>(UpstreamSource::Create(types));
    mux_ = ComPtr<Multiplexer>(Multiplexer::Create(types, options_.mux));
    mux_->SetDuration(source_.Duration());
    {
        // Known before any chunk is made: the header pieces and the largest payload.
        const AviStreamLayout layout(source_);
        // This layout serves just to find the largest piece, and PlayRange makes its own. The size
        // is capped because the buffer size is a signed LONG.
        mux_->SetBufferSize(static_cast<LONG>(std::min<uint32_t>(layout.LargestPiece(), 0x7FFFFFFF)));
    }
    HRESULT hr = graph->AddFilter(recorderFilter_.Get(), OLESTR("ZFileWriter"));
    if (SUCCEEDED(hr)) {
        hr = graph->AddFilter(mux_.Get(), OLESTR("AVI Mux"));
    }
    if (SUCCEEDED(hr)) {
        hr = graph->AddFilter(upstream_.Get(), OLESTR("Capture"));
    }
    ComPtr<IPin> input;
    // A recorder without this pin fails the build, whatever code FindPin gave.
    if (SUCCEEDED(hr) && FAILED(recorderFilter_->FindPin(OLESTR("Input"), input.Out()))) {
        hr = VFW_E_NOT_FOUND;
    }
    // In both branches the inputs of the multiplexer are connected before its output.
    if (graph_ != nullptr) {
        if (SUCCEEDED(hr)) {
            hr = mux_->ConnectUpstream(upstream_.Get());
        }
        if (SUCCEEDED(hr)) {
            hr = mux_->ConnectDownstream(input.Get());
        }
    } else {
        // The graph manager connects, as a host's graph builder would.
        for (size_t i = 0; SUCCEEDED(hr) && i < types.size(); ++i) {
            hr = graph->ConnectDirect(upstream_->Output(static_cast<int>(i)),
                                      mux_->Input(static_cast<int>(i)), &types[i]);
        }
        const CMediaType stream = AviStreamMediaType();
        if (SUCCEEDED(hr)) {
            hr = graph->ConnectDirect(mux_->Output(), input.Get(), &stream);
        }
    }
    if (SUCCEEDED(hr)) {
        // The host is installed last, once the recorder is connected.
        hr = host_.Install(recorder_.Get());
    }
    return hr;
}

uint64_t Rig::NowMs() const {
    return clock_ != nullptr ? clock_->NowMilliseconds() : Platform::NowMilliseconds();
}

// Pause, Run and Stop work on the rig's own graph. Before Build, or with a graph passed in the
// options, they return E_UNEXPECTED, and the owner of that graph must control it.
HRESULT Rig::Pause() {
    return graph_ != nullptr ? graph_->Pause() : E_UNEXPECTED;
}

HRESULT Rig::Run() {
    return graph_ != nullptr ? graph_->Run(0) : E_UNEXPECTED;
}

HRESULT Rig::Stop() {
    return graph_ != nullptr ? graph_->Stop() : E_UNEXPECTED;
}

HRESULT Rig::StartRecording(const std::string& path) {
    if (!recorder_) {
        return E_NOINTERFACE;
    }
    BSTR text = MakeBstr(path);
    if (text == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = recorder_->StartRecording(text);
    // The string is freed whether or not the call succeeded.
    SysFreeString(text);
    return hr;
}

HRESULT Rig::PrepareNextRecording(const std::string& path) {
    if (!recorder_) {
        return E_NOINTERFACE;
    }
    BSTR text = MakeBstr(path);
    if (text == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = recorder_->PrepareNextRecording(text);
    SysFreeString(text);
    return hr;
}

void Rig::PassTime(int64_t ms) {
    if (ms <= 0) {
        return;
    }
    // Time passed here is added to the due time of everything later. After Advance(500), a chunk
    // at stream time 1040 is due at 1540; without the offset the stream would catch up and swallow
    // the pause.
    clockOffsetMs_ += ms;
    if (clock_ != nullptr) {
        clock_->Advance(static_cast<uint64_t>(ms));
    } else {
        SleepMs(ms);
    }
}

// Brings the clock to a stream time plus the time passed in pauses. With a base of 5000, an offset
// of 500 and stream time 1040, the target is 6540.
void Rig::MoveClockTo(int64_t streamMs) {
    const int64_t due = streamMs + clockOffsetMs_;
    if (clock_ != nullptr) {
        const uint64_t target = clockBaseMs_ + static_cast<uint64_t>(std::max<int64_t>(0, due));
        const uint64_t now = clock_->NowMilliseconds();
        // The virtual clock moves forward only; when an action has already taken it past the
        // target, it stays where it is.
        if (target > now) {
            clock_->Advance(target - now);
        }
    } else if (options_.clock == ClockMode::RealTime) {
        // Sleeps for what is left until the due moment, so time spent on delivery is not added to
        // the waits.
        SleepMs(realStartMs_ + due - SteadyMs());
    }
}

HRESULT Rig::Perform(const Action& action) {
    // Custom actions and clock steps do not need the recorder; the other kinds are refused without
    // one.
    if (!recorder_ && action.kind != Action::Custom && action.kind != Action::AdvanceClock) {
        return E_NOINTERFACE;
    }
    switch (action.kind) {
        case Action::TriggerCall:
            return recorder_->Trigger(action.a, action.b, static_cast<LONG>(action.c));
        case Action::PauseRecording:
            return recorder_->PauseRecording();
        case Action::ResumeRecording:
            return recorder_->ResumeRecording();
        case Action::SwitchToNext:
            return recorder_->SwitchToNextRecording();
        case Action::PrepareNext:
            return PrepareNextRecording(action.path);
        case Action::StartRecording:
            return StartRecording(action.path);
        case Action::SizeLimit:
            return recorder_->SetSizeLimit(static_cast<LONG>(action.a), static_cast<LONG>(action.b),
                                           static_cast<LONG>(action.c));
        case Action::Save: {
            // Save needs a place for its result; the value is not used here.
            double framesPerSecond = 0;
            return recorder_->Save(&framesPerSecond, static_cast<LONG>(action.c));
        }
        case Action::PauseGraph:
            return Pause();
        case Action::RunGraph:
            return Run();
        case Action::StopGraph:
            // Cleared before the graph stops, so the play loop ends at its next check instead of
            // sending more pieces.
            delivering_ = false;
            return Stop();
        // The time passes while the graph is paused. Run is tried even when Pause failed, and the
        // failure of Pause is the one reported.
        case Action::PauseGraphFor: {
            const HRESULT paused = Pause();
            PassTime(action.a);
            const HRESULT ran = Run();
            return FAILED(paused) ? paused : ran;
        }
        case Action::AdvanceClock:
            PassTime(action.a);
            return S_OK;
        case Action::Custom:
            return action.call ? action.call(*this) : S_OK;
    }
    return E_INVALIDARG;
}

void Rig::Rewind() {
    // Without a layout the next play starts at the first piece, with the clock base, the offset
    // and the schedule position set anew.
    layout_.reset();
}

PlayResult Rig::Play(const Schedule& schedule) {
    // No time limit, and finish set: the index is sent, leftover actions run and the end of stream
    // may follow.
    return PlayRange(std::numeric_limits<int64_t>::max(), true, schedule);
}

// Stops before the first chunk that starts at untilMs or later and keeps the layout, so the next
// play continues there. Actions at exactly untilMs wait for that play too, as the final run goes
// up to untilMs less one.
PlayResult Rig::PlayUntil(int64_t untilMs, const Schedule& schedule) {
    return PlayRange(untilMs, false, schedule);
}

PlayResult Rig::PlayRange(int64_t untilMs, bool finish, const Schedule& schedule) {
    PlayResult result;
    // There is no multiplexer before Build.
    if (mux_ == nullptr) {
        result.firstFailure = E_UNEXPECTED;
        return result;
    }
    const int videoNumber = source_.VideoStreamNumber();
    // Raw pieces and other chunk types of the video stream do not count as frames, neither for the
    // host nor in the totals.
    auto isVideo = [videoNumber](const SourceChunk& chunk) {
        return !chunk.raw && chunk.stream == videoNumber &&
               (chunk.chunkType == kKeyFrame || chunk.chunkType == kFrame);
    };
    if (!layout_) {
        // Frames the camera drops come as pieces of their own, neither
        // delivered nor indexed.
        layout_ = std::make_unique<AviStreamLayout>(source_, [this, isVideo](const SourceChunk& chunk) {
            return isVideo(chunk) && host_.IsDropped(chunk.index);
        });
        // The schedule position is an index that lasts across plays, so a continued play must be
        // given the same schedule with nothing inserted before it.
        nextEntry_ = 0;
        clockOffsetMs_ = 0;
        // Stream time zero is tied to the present moment on both clocks.
        clockBaseMs_ = NowMs();
        realStartMs_ = SteadyMs();
        if (!options_.mux.copyPath.empty()) {
            if (copy_ != nullptr) {
                std::fclose(copy_);
            }
            // A file that cannot be opened leaves copy_ null, and the play goes on without a copy.
            copy_ = std::fopen(options_.mux.copyPath.c_str(), "wb");
        }
    }
    // An earlier stop action may have cleared this.
    delivering_ = true;
    const std::vector<Schedule::Entry>& entries = schedule.Entries();
    // A continued play goes on with the schedule where the last one stopped.
    size_t& nextEntry = nextEntry_;

    // Actions run on the thread that called Play; with a streaming thread the
    // stream waits at each due action until it has run.
    std::mutex handOff;
    // The streaming thread sets pending and waits for actionDone; the calling thread performs the
    // action and answers. Both flags, and streamDone, change under handOff.
    std::condition_variable changed;
    const Schedule::Entry* pending = nullptr;
    bool actionDone = false;
    bool streamDone = false;
    const bool threaded = options_.mux.streamingThread;

    auto runAction = [&](const Schedule::Entry& entry) {
        // The clock moves first, so the action and its record both see the due time. The record
        // also holds the number of chunks sent before it.
        MoveClockTo(entry.streamMs);
        ActionRecord record{Describe(entry.action), entry.streamMs, NowMs(), result.chunks, S_OK};
        if (!threaded) {
            record.result = Perform(entry.action);
        } else {
            std::unique_lock<std::mutex> lock(handOff);
            pending = &entry;
            // Cleared before the other thread is woken, or the answer to the previous action would
            // end the wait at once.
            actionDone = false;
            changed.notify_all();
            changed.wait(lock, [&] { return actionDone; });
            record.result = actionResult_;
        }
        result.actions.push_back(record);
    };
    // The actions up to a stream time.
    auto runDue = [&](int64_t upTo) {
        // delivering_ is tested again for each entry, since a stop action ends the rest. The index
        // moves on before the action runs, so a continued play does not repeat it.
        while (delivering_ && nextEntry < entries.size() && entries[nextEntry].streamMs <= upTo) {
            runAction(entries[nextEntry++]);
        }
    };

    auto stream = [&] {
        // Peek does not use the piece up; leaving the loop before Advance keeps it for the next
        // play.
        for (const StreamPiece* next = layout_->Peek(); delivering_ && next != nullptr;
             next = layout_->Peek()) {
            const StreamPiece& piece = *next;
            const bool data = piece.kind == StreamPiece::Chunk || piece.kind == StreamPiece::Pad ||
                              piece.kind == StreamPiece::Raw || piece.kind == StreamPiece::Dropped;
            const SourceChunk* chunk = data ? &piece.chunk : nullptr;
            // The index closes the file, so a partial play leaves it for the one that finishes.
            if (piece.kind == StreamPiece::Index && !finish) {
                break;
            }
            // Chunk times are in units of 100 ns, so 400000 becomes 40 ms. Pieces without a chunk
            // count as time zero, and actions due by then run before them.
            const int64_t startMs = chunk != nullptr ? chunk->start / 10000 : 0;
            // Padding is exempt, so it still follows the chunk it belongs to.
            if (chunk != nullptr && piece.kind != StreamPiece::Pad && startMs >= untilMs) {
                break;
            }
            if (piece.kind == StreamPiece::Index) {
                // No chunk follows the index, so the remaining actions run now, however late their
                // time.
                runDue(std::numeric_limits<int64_t>::max());
            } else if (piece.kind != StreamPiece::Pad) {
                runDue(startMs);
            }
            // One of the actions just run may have stopped the graph; the piece then stays unsent.
            if (!delivering_) {
                result.stopped = true;
                break;
            }
            if (piece.kind == StreamPiece::Dropped) {
                // At equal times the actions first, as for delivered chunks.
                MoveClockTo(startMs);
                // The host learns of the dropped frame, but no buffer is sent for it.
                host_.OnFrame(chunk->index, true);
                ++result.framesDropped;
                layout_->Advance();
                continue;
            }
            if (chunk != nullptr && piece.kind != StreamPiece::Pad) {
                MoveClockTo(startMs);
                if (isVideo(*chunk)) {
                    host_.OnFrame(chunk->index, false);
                }
                // The host and the multiplexer are given the time before the buffer is requested
                // and delivered.
                host_.SetStreamTime(startMs);
                mux_->SetPosition(chunk->start, chunk->stop);
            }
            // As a multiplexer does: a buffer of the pool, filled in place.
            ComPtr<IMediaSample> sample;
            BYTE* buffer = nullptr;
            HRESULT hr = mux_->GetBuffer(piece.bytes, &sample, &buffer);
            if (SUCCEEDED(hr)) {
                // A read error ends the loop without using up the piece, and the test after the
                // loop then skips the closing steps.
                if (!layout_->Fill(piece, buffer)) {
                    result.readError = true;
                    break;
                }
                // The copy is written before delivery, so it does not depend on how the recorder
                // answers.
                if (copy_ != nullptr && piece.bytes != 0) {
                    std::fwrite(buffer, 1, piece.bytes, copy_);
                }
                // Header and index pieces carry no time and are marked as key samples; padding
                // takes the times of its chunk.
                const bool timed = chunk != nullptr;
                hr = mux_->Deliver(sample.Get(), timed, timed ? chunk->start : 0, timed ? chunk->stop : 0,
                                   chunk == nullptr || chunk->key);
            }
            // The sample goes back before the next buffer is asked for, since the pool may be
            // small.
            sample.Reset();
            // The totals count attempts: a piece whose buffer or delivery failed is included, and
            // the play moves on past it.
            ++result.buffers;
            if (piece.kind == StreamPiece::Chunk) {
                ++result.chunks;
                if (isVideo(*chunk)) {
                    ++result.videoChunks;
                } else if (chunk->chunkType == kAudio) {
                    ++result.audioChunks;
                }
            }
            // S_FALSE counts as a failure here as well, though it is a success code; the first
            // such result is kept.
            if (hr != S_OK) {
                ++result.failedReceives;
                if (result.firstFailure == S_OK) {
                    result.firstFailure = hr;
                }
            }
            layout_->Advance();
        }
        if (delivering_ && finish && layout_->Peek() == nullptr && !result.readError) {
            // Picks up actions still left when the layout has no index piece.
            runDue(std::numeric_limits<int64_t>::max());
            if (copy_ != nullptr) {
                // As a multiplexer writing to a file: the totals go back in front.
                WriteFinalHead(*layout_, copy_);
                std::fclose(copy_);
                copy_ = nullptr;
            }
            // Tested again, because the actions just run may have stopped the graph.
            if (delivering_ && options_.mux.endOfStream) {
                mux_->DeliverEndOfStream();
            }
        } else if (!finish && delivering_) {
            // Actions of the range that no chunk reached.
            runDue(untilMs - 1);
        }
        if (!delivering_) {
            result.stopped = true;
        }
        // Resets the host's stream time now that no chunk is being played.
        host_.SetStreamTime(-1);
    };

    if (!threaded) {
        stream();
        return result;
    }
    std::thread streaming([&] {
        stream();
        std::lock_guard<std::mutex> lock(handOff);
        // Set under the lock, so the waiting thread cannot miss it between its test and its wait.
        streamDone = true;
        changed.notify_all();
    });
    for (;;) {
        std::unique_lock<std::mutex> lock(handOff);
        changed.wait(lock, [&] { return streamDone || pending != nullptr; });
        if (pending != nullptr) {
            // Taken and cleared in one step, so the next wait does not find the same action again.
            const Schedule::Entry* entry = std::exchange(pending, nullptr);
            // The lock is released while the action runs; the streaming thread keeps waiting,
            // because actionDone is still false.
            lock.unlock();
            const HRESULT hr = Perform(entry->action);
            lock.lock();
            actionResult_ = hr;
            actionDone = true;
            changed.notify_all();
            continue;
        }
        break;
    }
    // The streaming thread works on local variables of this call, so it must have ended before
    // they go away.
    streaming.join();
    return result;
}

}  // namespace HostKit
