// A host in miniature: loads the module, registers its callbacks, sets a
// triggered record mode, names the output, runs the graph, triggers, stops and
// saves. The host kit's camera and AVI multiplexer stand in for the host's
// capture graph (camera -> AVI Mux -> the filter's "Input").
#include <chrono>
#include <cstdio>

#include "HostKit.h"
#include "ZFileWriterFilter.h"

using namespace HostKit;

namespace {

// The host's measurement clock, handed to the filter as the context of the
// measure-time callback (without a context the filter does not call it).
struct MeasurementClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Streaming thread, under the filter's sample lock: answer and return.
HRESULT OnMeasureTime(int64_t, void* context, int64_t* measureTime, bool) {
    const auto& clock = *static_cast<MeasurementClock*>(context);
    *measureTime = (std::chrono::steady_clock::now() - clock.start) / std::chrono::nanoseconds(1);
    return S_OK;
}

HRESULT OnNotify(int32_t kind, HRESULT code, BSTR text, void*) {
    if (kind == 1) {
        std::fprintf(stderr, "recorder: %s\n", FromBstr(text).c_str());  // the text dies with the call
    } else {
        std::printf("status 0x%08X\n", static_cast<unsigned>(code));  // e.g. FW_S_POSTTRIGGER_ELAPSED
    }
    return S_OK;
}

HRESULT OnSaveDone(bool aborted, double fps, void*, bool, bool empty) {
    std::printf("saved%s at %.2f fps%s\n", aborted ? " nothing (aborted)" : "", fps, empty ? ", empty" : "");
    return S_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zfw_host_example ZFileWriterFilter.ax OUT.avi\n");
        return 2;
    }
    LoadedModule module(argv[1]);  // LoadLibrary, GetProcAddress("DllGetClassObject")
    MeasurementClock clock;
    double fps = 0;
    HRESULT hr = E_FAIL;
    {
        ComPtr<IUnknown> object = module.CreateRecorder(&hr);  // CLSID_ZFileWriterFilter's factory
        ComPtr<IZFileWriterFilter> filter = object.As<IZFileWriterFilter>(IID_IZFileWriterFilter);
        SyntheticOptions camera;  // 4 s of 25 fps video with a stereo PCM tone
        camera.frames = 100;
        camera.audioChannels = 2;
        SyntheticSource source(camera);
        RigOptions options;
        options.clock = ClockMode::RealTime;  // the module runs on the system's clock
        options.host.callbacks = 0;           // the callbacks are this host's own
        Rig graph(object.Get(), source, options);
        if (!filter || FAILED(graph.Build())) {
            std::fprintf(stderr, "no recorder in %s: %s\n", argv[1], module.Error().c_str());
            return 1;
        }
        // Callbacks and settings before Run; the ring buffer before the mode.
        filter->SetMeasureTimeCallback(&OnMeasureTime, &clock);
        filter->SetNotifyCallback(&OnNotify, nullptr);
        filter->SetSaveDoneCallback(&OnSaveDone, nullptr);
        filter->SetRingBufferDuration(1'000'000'000);  // keep 1 s before a trigger
        filter->SetRecordMode(2, 0, 0);                // triggered, into one file
        BSTR path = MakeBstr(argv[2]);
        filter->StartRecording(path);
        SysFreeString(path);
        Schedule schedule;  // host calls at stream times (ms)
        schedule.At(0, Action::GraphRun());
        schedule.At(2000, Action::Call("trigger", [&](Rig&) { return filter->Trigger(1000, 1000, 1); }));
        schedule.At(2000, Action::Call("release", [&](Rig&) { return filter->Trigger(-1, 1000, 0); }));
        graph.Play(schedule);
        graph.Stop();                // the recording is finished
        hr = filter->Save(&fps, 0);  // on this thread; SaveDoneCallback before it returns
    }
    std::printf("%s: %s, module can unload: %s\n", argv[2], SUCCEEDED(hr) ? "saved" : "not saved",
                module.CanUnloadNow() == S_OK ? "yes" : "no");
    return SUCCEEDED(hr) && fps > 0 && module.CanUnloadNow() == S_OK ? 0 : 1;
}
