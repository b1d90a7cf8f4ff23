// The cut on any file, through the module's cut interface as a host drives
// it: PrepareCut between two measurement times (taken from the file's own
// times or raw), position lookups, ExecuteCut, and the read-back interface on
// the source and on what the cut wrote.
#include <cstdint>
#include <list>
#include <string>

#include "FuzzSupport.h"
#include "clipstore/ClipStore.h"
#include "cut/IZCutFileWriterFilter.h"
#include "cut/IZFileWriterFilterTest.h"

namespace {

using HostKit::ComPtr;

// Times picked near the file's or raw ones wrap as the host's 64-bit values
// would, instead of overflowing in the target itself.
int64_t Offset(int64_t time, int64_t by) {
    return static_cast<int64_t>(static_cast<uint64_t>(time) + static_cast<uint64_t>(by));
}

// A measurement time of the file's first stream, picked by the input, so
// that most cuts select something.
int64_t FileTime(const std::string& path, Fuzz::Input& in) {
    int64_t time = in.Take<int64_t>();
    ClipStore::CAVIFile* file = ClipStore::AVIFileOpen(path.c_str(), false);
    if (file == nullptr) {
        return time;
    }
    int count = 0;
    if (ClipStore::AVIGetSampleCount(file, 0, &count) && count > 0) {
        ClipStore::AVIGetMeasureValue(file, 0, 1 + static_cast<int>(in.Choice(static_cast<size_t>(count))),
                                      &time);
        time = Offset(time, in.Take<int8_t>() * 1'000'000LL);
    }
    std::string message;
    (void)ClipStore::AVIFileClose(&file, false, message);
    return time;
}

HRESULT STDMETHODCALLTYPE Notify(int32_t, HRESULT, BSTR, void*) {
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Progress(uint32_t*, uint32_t*, void*) {
    return S_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input in(data, size);
    const uint8_t how = in.Byte();
    const uint8_t first = in.Byte();
    const std::string source = Fuzz::ScratchPath("cut-source.avi");
    const std::string destination = Fuzz::ScratchPath("cut-destination.avi");
    // The parameters sit at the front; the file is the rest.
    const std::vector<uint8_t> parameters = in.Bytes(32);
    const std::vector<uint8_t> file = in.Rest();
    if (!Fuzz::WriteFile(source, file.data(), file.size())) {
        return 0;
    }
    Fuzz::Input times(parameters.data(), parameters.size());
    int64_t start = (how & 1) ? FileTime(source, times) : times.Take<int64_t>();
    int64_t stop = (how & 2) ? FileTime(source, times) : times.Take<int64_t>();

    ComPtr<IUnknown> recorder = Fuzz::MakeRecorder();
    auto cut = recorder.As<IZCutFileWriterFilter>(IID_IZCutFileWriterFilter);
    auto host = recorder.As<IZFileWriterFilter>(IID_IZFileWriterFilter);
    auto readBack = recorder.As<IZFileWriterFilterTest>(IID_IZFileWriterFilterTest);
    if (!cut || !host || !readBack) {
        return 0;
    }
    if (how & 4) {
        host->SetNotifyCallback(Notify, nullptr);
        host->SetProgressCallback(Progress, nullptr);
    }
    Fuzz::Bstr sourceName(source);
    Fuzz::Bstr destinationName((how & 8) ? source : destination);  // a cut onto its own source too
    cut->SetCutSourceFile(sourceName.value);
    cut->SetCutDestinationFile(destinationName.value);
    // Before anything is prepared these answer and change nothing.
    double position = -7;
    cut->GetCutPosition(&position, 0, 0, 0);
    cut->ExecuteCut();
    cut->PrepareCut(&start, &stop, first);
    if (cut->IsCutPrepared() == S_OK) {
        for (int i = 0; i < 4; ++i) {
            cut->GetCutPosition(&position, Offset(start, i * int64_t{times.Take<int32_t>()}),
                                times.Take<int16_t>(), i & 1);
        }
        cut->ExecuteCut();
        cut->GetCutPosition(&position, stop, 0, how & 16);
        if (how & 32) {
            cut->PrepareCut(&stop, &start, 0);  // again on the same filter, reversed
            cut->ExecuteCut();
        }
    }
    for (const std::string& path : {source, destination}) {
        Fuzz::Bstr name(path);
        LONG stream = 0, count = 0;
        readBack->ReadSampleCount(name.value, &stream, &count);
        std::list<int64_t> values;
        readBack->ReadAllMeasureValues(name.value, &values);
        LONGLONG time = 0;
        readBack->ReadMeasureValue(name.value, 0, 1, &time);
        std::vector<BYTE> buffer(1 << 16);
        LONG bytes = static_cast<LONG>(buffer.size());
        readBack->ReadSample(name.value, buffer.data(), &bytes, 0, 1, &time);
        bytes = 3;
        readBack->ReadSample(name.value, buffer.data(), &bytes, 1, 2, &time);
    }
    Fuzz::ClearScratch();
    return 0;
}
