// Sequences of host calls against a running recording: triggers, pauses,
// switches to prepared files, new recordings, size limits, settings, saves on
// the caller's and on their own thread, aborts and graph state changes, at
// any stream time, with the stream delivered on the caller's thread or on the
// multiplexer's streaming thread.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>

#include "FuzzSupport.h"

namespace {

using namespace HostKit;

// Decodes the fuzzer's bytes into a synthetic source, recorder settings and a list of timed host
// calls, then plays the list against an in-process recorder. One Input is read front to back:
// settings first, then up to 40 actions, then the flag of the final save. TakeAction turns each
// pick into one Action; its ms() spans -500 to 3499, so negative times come up too. Nothing is
// asserted here, so a failure shows as a crash, a hang or a sanitizer report.
Action TakeAction(Fuzz::Input& in, int* files) {
    const auto ms = [&] { return static_cast<int64_t>(in.Choice(4000)) - 500; };
    switch (in.Choice(18)) {
        case 0:
        case 1:
            return Action::TriggerStart(ms(), ms());
        case 2:
            return Action::TriggerEnd(in.Flag() ? -1 : ms());
        case 3:
            return Action::Pause();
        case 4:
            return Action::Resume();
        case 5:
            return Action::Switch();
        case 6:
            // The counter is shared with the start files below and goes up first, so no two
            // actions of one input name the same file: next1.avi, then start2.avi.
            return Action::Prepare(Fuzz::ScratchPath("next" + std::to_string(++*files) + ".avi"));
        case 7:
            return Action::Start(Fuzz::ScratchPath("start" + std::to_string(++*files) + ".avi"));
        case 8:
            return Action::SetSizeLimit(in.Flag(), in.Flag(), static_cast<LONG>(in.Choice(400)) - 10);
        case 9:
        case 10:
            return Action::SaveNow(in.Flag());
        case 11:
            return Action::Call("AbortSave", [](Rig& rig) { return rig.Recorder()->AbortSave(); });
        case 12:
            return Action::GraphPause();
        case 13:
            return Action::GraphRun();
        case 14:
            return in.Flag() ? Action::GraphStop() : Action::GraphPauseFor(ms());
        case 15: {
            // Runs from -1 to 3, one past each end of the 0 to 2 used at the start. The lambda
            // copies its values because it runs after this function has returned.
            const LONG mode = static_cast<LONG>(in.Choice(4)) - (in.Flag() ? 1 : 0);
            const LONG direct = in.Flag();
            return Action::Call("SetRecordMode", [=](Rig& rig) {
                return rig.Recorder()->SetRecordMode(mode, direct, direct);
            });
        }
        case 16: {
            // From -100 ms to 4899 ms, so zero and negative durations occur: a choice of 50 gives
            // -50'000'000 ns.
            const LONGLONG ns = (static_cast<LONGLONG>(in.Choice(5000)) - 100) * 1'000'000;
            return Action::Call("SetRingBufferDuration",
                                [=](Rig& rig) { return rig.Recorder()->SetRingBufferDuration(ns); });
        }
        default:
            return Action::Advance(ms() + 500);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input in(data, size);
    SyntheticOptions synthetic;
    synthetic.width = 32;
    synthetic.height = 16;
    synthetic.frames = 10 + static_cast<int64_t>(in.Choice(90));
    synthetic.audioChannels = static_cast<WORD>(in.Choice(3));
    // Low rates: the recorder stores audio as it comes, whatever its rate,
    // and every sample of the tone costs the source a sine.
    static constexpr DWORD kAudioRates[] = {8000, 11025, 16000, 22050};
    synthetic.audioRate = kAudioRates[in.Choice(std::size(kAudioRates))];
    synthetic.audioChunkMs = static_cast<int>(in.Choice(3)) * 30;
    synthetic.audioFirst = in.Flag();
    synthetic.fakeH264 = in.Flag();
    synthetic.keyInterval = 1 + static_cast<int>(in.Choice(12));
    synthetic.fakeFrameBytes = 100;
    SyntheticSource source(synthetic);

    const LONG mode = static_cast<LONG>(in.Choice(3));
    const LONG direct = in.Flag();
    const LONGLONG ringNs = static_cast<LONGLONG>(in.Choice(4)) * 500'000'000;
    RigOptions options;
    options.host.measureBaseNs = 1'000'000'000;
    options.host.sampleTimesLive = in.Flag();
    options.mux.streamingThread = in.Flag();
    // One pick in four sets an interval of 2 to 8; otherwise 0 leaves DropEvery uncalled. Used-up
    // input picks 0 and so gives 2.
    const int64_t dropEvery = in.Choice(4) == 0 ? 2 + static_cast<int64_t>(in.Choice(7)) : 0;

    Schedule schedule;
    schedule.At(0, Action::GraphRun());
    int files = 0;
    const int64_t length = source.Duration() / 10'000;
    for (int n = 0; n < 40 && !in.Empty(); ++n) {
        const int64_t at = static_cast<int64_t>(in.Choice(static_cast<size_t>(length + 200)));
        // If the time took the last bytes, the action decodes from zeros: pick 0, a TriggerStart
        // with both times at -500. The loop then ends.
        schedule.At(at, TakeAction(in, &files));
    }

    ComPtr<IUnknown> recorder = Fuzz::MakeRecorder();
    if (!recorder) {
        return 0;
    }
    {
        // The Rig is given a bare pointer, so its block has to close before recorder drops its
        // reference below.
        Rig rig(recorder.Get(), source, options);
        if (dropEvery > 0) {
            rig.TheHost().DropEvery(dropEvery);
        }
        if (rig.Build() == S_OK) {
            IZFileWriterFilter* filter = rig.Recorder();
            filter->SetRecordMode(mode, direct, 0);
            filter->SetRingBufferDuration(ringNs);
            rig.StartRecording(Fuzz::ScratchPath("out.avi"));
            rig.Play(schedule);
            rig.Stop();
            double fps = 0;
            filter->Save(&fps, in.Flag());
            // The host's callbacks must outlive every save thread.
            for (int wait = 0; wait < 20000 && filter->IsSaving() == S_OK; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Reached once no save is running or after 20'000 polls; a save still going is told to
            // abort while rig is still alive.
            filter->AbortSave();
        }
    }
    recorder.Reset();
    Fuzz::ClearScratch();
    return 0;
}
