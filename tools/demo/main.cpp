// zfw_demo <module path>: loads the filter module as a host does, through its
// two exports, creates one filter, configures it and shows what it offers.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "hostabi/raw_abi.h"

namespace {

using namespace zfw::hostabi;

// Thrown by the checks in this tool. It passes out of Run, where unwinding releases the interface
// references before the module is unloaded, and main turns its text into one line on stderr and
// exit code 1.
class DemoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compares for the exact code, not for success: S_FALSE (1) counts as success in COM but fails
// here when kOk is wanted.
void Expect(HResult hr, HResult wanted, const std::string& what) {
    if (hr != wanted) {
        throw DemoError(what + " answered " + HResultText(hr) + ", expected " + HResultText(wanted));
    }
}

// The setter has already run as the argument, and its line is printed only after the check, so the
// last line shown names the last setting that was accepted.
void Step(const char* what, HResult hr) {
    Expect(hr, kOk, what);
    std::printf("  %-44s S_OK\n", what);
}

// The caller must pair View with the matching iid. The compiler cannot check this, and a wrong
// pair would call through the slots of another interface.
template <class View>
Ref<View> Require(const UnknownView& from, const Guid& iid, const char* name) {
    Ref<View> out;
    Expect(Query(from, iid, out), kOk, std::string("QueryInterface(") + name + ")");
    // A null pointer with S_OK would get past the code check and crash at the first method call.
    if (!out) {
        throw DemoError(std::string("QueryInterface(") + name + ") returned S_OK and no pointer");
    }
    // Ref cannot be copied, so the one reference from QueryInterface passes on to the caller.
    return out;
}

// Host callbacks. The filter calls them only while recording and saving;
// they show what a host receives.
HResult OnSampleTime(int64_t* measureTime, double* sampleNumber, void*, int32_t batched) {
    std::printf("  sample %.0f at %lld ns%s\n", *sampleNumber, static_cast<long long>(*measureTime),
                batched != 0 ? " (batched)" : "");
    return kOk;
}
HResult OnMeasureTime(int64_t, void*, int64_t* measureTime, bool) {
    *measureTime = -1;  // this host has no measurement clock: nothing is recorded
    return kOk;
}
HResult OnFrameCounter(void*, int32_t* dropped, int32_t* delivered) {
    *dropped = 0;
    *delivered = 0;
    return kOk;
}
HResult OnProgress(uint32_t* done, uint32_t* total, void*) {
    std::printf("  progress %u of %u\n", *done, *total);
    return kOk;
}
HResult OnNotify(int32_t kind, HResult code, Bstr text, void*) {
    if (kind == 1) {
        std::printf("  filter says: %s\n", ToNarrow(text).c_str());
    } else {
        std::printf("  filter status %s\n", HResultText(code).c_str());
    }
    return kOk;
}
HResult OnSaveDone(bool aborted, double framesPerSecond, void*, bool endedByTrigger, bool empty) {
    // The bools are promoted to int in the variable argument list, so %d prints 0 or 1.
    std::printf("  save done: aborted %d, %.2f fps, ended by trigger %d, empty %d\n", aborted,
                framesPerSecond, endedByTrigger, empty);
    return kOk;
}
HResult OnDuration(double*, void*) {
    return kOk;
}

// One probe of ListInterfaces. A row with expected false passes only if the object refuses the
// interface.
struct Offered {
    const char* name;
    Guid iid;
    bool expected;
};

const Offered kInterfaces[] = {
    {"IUnknown", kIID_IUnknown, true},
    {"IZFileWriterFilter", kIID_IZFileWriterFilter, true},
    {"IZFileWriterFilterTest", kIID_IZFileWriterFilterTest, true},
    {"IZCutFileWriterFilter", kIID_IZCutFileWriterFilter, true},
    {"IBaseFilter", kIID_IBaseFilter, true},
    {"IMediaFilter", kIID_IMediaFilter, true},
    {"IPersist", kIID_IPersist, true},
    {"IAMovieSetup", kIID_IAMovieSetup, false},
    {"IPin", kIID_IPin, false},
};

void ListInterfaces(const UnknownView& object) {
    std::printf("interfaces:\n");
    for (const Offered& entry : kInterfaces) {
        // A new Ref for each row: the reference gained by one query is released before the next,
        // so the listing leaves nothing held.
        Ref<UnknownView> itf;
        const HResult hr = Query(object, entry.iid, itf);
        const bool offered = hr == kOk && itf;
        std::printf("  %-24s %s  %s\n", entry.name, ToString(entry.iid).c_str(),
                    offered ? "offered" : "not offered");
        // Fails in both directions, for a missing interface and for an unexpected one. The row is
        // printed first, so the output shows which one it was.
        if (offered != entry.expected) {
            throw DemoError(std::string(entry.name) + (entry.expected ? " is missing: " : " is offered: ") +
                            HResultText(hr));
        }
    }
}

const char* DirectionName(int32_t dir) {
    return dir == kPinDirInput ? "input" : dir == kPinDirOutput ? "output" : "unknown";
}

void ListPins(const BaseFilter& filter) {
    std::printf("pins:\n");
    Ref<EnumPins> pins;
    Expect(filter.EnumPins(pins.Put()), kOk, "EnumPins");
    int count = 0;
    for (;;) {
        // Declared inside the loop so that each pin is released at the end of its turn.
        Ref<Pin> pin;
        ULong fetched = 0;
        const HResult hr = pins->Next(1, pin.Put(), &fetched);
        // The enumerator answers S_FALSE once it runs out. With one pin, the first turn counts it
        // and the second ends here with count 1.
        if (hr != kOk || fetched != 1) {
            break;
        }
        ++count;
        PinInfo info{};
        Expect(pin->QueryPinInfo(&info), kOk, "QueryPinInfo");
        // QueryPinInfo hands out pFilter with a reference. Without this owner the filter would
        // never be released and the unload check in Run would not hold.
        Ref<UnknownView> owner(info.pFilter);
        OleChar* id = nullptr;
        Expect(pin->QueryId(&id), kOk, "QueryId");
        // Copied first, because the id's memory is given back on the next line.
        const std::string idText = ToNarrow(id);
        FreeTaskMem(id);

        MediaType stream{};
        stream.majortype = kMEDIATYPE_Stream;
        stream.subtype = kMEDIASUBTYPE_Avi;
        MediaType video{};
        video.majortype = kMEDIATYPE_Video;
        // A refusal may come as S_FALSE, which is a success code, so only kOk counts as yes. The
        // answers are printed, not enforced.
        const bool takesStream = pin->QueryAccept(&stream) == kOk;
        const bool takesVideo = pin->QueryAccept(&video) == kOk;
        std::printf("  \"%s\" (%s, id \"%s\"): accepts MEDIATYPE_Stream %s, MEDIATYPE_Video %s\n",
                    ToNarrow(info.achName).c_str(), DirectionName(info.dir), idText.c_str(),
                    takesStream ? "yes" : "no", takesVideo ? "yes" : "no");
    }
    if (count != 1) {
        throw DemoError("expected one pin, found " + std::to_string(count));
    }
}

void Configure(const FileWriter& writer) {
    // Static, so the address handed to the filter stays valid after this function returns. The
    // callbacks here do not read it.
    static int hostContext;
    std::printf("settings:\n");
    // The duration is in nanoseconds: 10'000'000'000 ns are 10 s. It is set ahead of the record
    // mode, the same order as in host_example.cpp.
    Step("SetRingBufferDuration(10 s)", writer.SetRingBufferDuration(10'000'000'000));
    Step("SetRecordMode(0 continuous, direct 1, 0)", writer.SetRecordMode(0, 1, 0));
    Step("SetSizeLimit(split 1, limit on, 4096)", writer.SetSizeLimit(1, 1, 4096));
    Step("SetSampleTimeCallback(live)", writer.SetSampleTimeCallback(&OnSampleTime, &hostContext, 1));
    Step("SetMeasureTimeCallback", writer.SetMeasureTimeCallback(&OnMeasureTime, &hostContext));
    Step("SetFrameCounterCallback", writer.SetFrameCounterCallback(&OnFrameCounter, &hostContext));
    Step("SetProgressCallback", writer.SetProgressCallback(&OnProgress, &hostContext));
    Step("SetNotifyCallback", writer.SetNotifyCallback(&OnNotify, &hostContext));
    Step("SetSaveDoneCallback", writer.SetSaveDoneCallback(&OnSaveDone, &hostContext));
    Step("SetDurationCallback", writer.SetDurationCallback(&OnDuration, &hostContext));

    // Starting at -1 makes a value the filter did not write stand out from a genuine 0.
    float rate = -1.0f;
    int32_t inserted = -1;
    int32_t level = -1;
    Expect(writer.GetFrameRate(&rate), kOk, "GetFrameRate");
    Expect(writer.GetInsertedFrameCount(&inserted), kOk, "GetInsertedFrameCount");
    Expect(writer.GetDropLevel(&level), kOk, "GetDropLevel");
    const HResult saving = writer.IsSaving();
    // IsSaving gives its answer in the status code itself, kOk for yes and kFalse for no, so
    // Expect with one wanted code does not fit.
    if (saving != kOk && saving != kFalse) {
        throw DemoError("IsSaving answered " + HResultText(saving));
    }
    std::printf("read-out:\n  frame rate %.1f fps, inserted frames %d, drop level %d, saving %s\n", rate,
                inserted, level, saving == kOk ? "yes" : "no");
}

int Run(const std::string& path) {
    // Declared before the references so that it is destroyed after them, also when a check throws:
    // Release runs code inside the module.
    Module module;
    std::string error;
    if (!module.Load(path, error)) {
        throw DemoError("cannot load " + path + ": " + error);
    }
    std::printf("module %s\n", path.c_str());
    {
        // The references live in this inner block, so all of them are gone before CanUnloadNow is
        // asked.
        Ref<ClassFactory> factory;
        Expect(module.GetClassObject(kCLSID_ZFileWriterFilter, kIID_IClassFactory, factory.Put()), kOk,
               "DllGetClassObject");
        Ref<UnknownView> object;
        Expect(factory->CreateInstance(nullptr, kIID_IUnknown, object.Put()), kOk, "CreateInstance");
        // The object holds its own reference and no longer needs the factory.
        factory.Reset();

        Ref<BaseFilter> filter = Require<BaseFilter>(object.view(), kIID_IBaseFilter, "IBaseFilter");
        Guid clsid = kGUID_NULL;
        Expect(filter->GetClassID(&clsid), kOk, "GetClassID");
        int32_t state = -1;
        Expect(filter->GetState(0, &state), kOk, "GetState");
        std::printf("filter %s created, state %s\n", ToString(clsid).c_str(),
                    state == kStateStopped  ? "stopped"
                    : state == kStatePaused ? "paused"
                                            : "running");

        ListInterfaces(object.view());
        ListPins(filter.view());
        // Each interface has its own slot order, so the writer's methods need the pointer that its
        // own query returned.
        Ref<FileWriter> writer =
            Require<FileWriter>(object.view(), kIID_IZFileWriterFilter, "IZFileWriterFilter");
        Configure(writer.view());
    }
    std::printf("settings and callbacks taken; zfw record shows a whole recording through the module\n");

    const HResult unload = module.CanUnloadNow();
    // S_FALSE here would mean that something in the module is still alive, such as an object whose
    // reference was not released.
    Expect(unload, kOk, "DllCanUnloadNow after releasing everything");
    std::printf("all references released, module can unload\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <path of ZFileWriterFilter.ax>\n", argc > 0 ? argv[0] : "zfw_demo");
        return 2;
    }
    try {
        return Run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zfw_demo: %s\n", e.what());
        return 1;
    }
}
