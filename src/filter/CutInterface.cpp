// IZCutFileWriterFilter: the host names a source and a destination, has the
// cut prepared between two measurement times, asks where measurement times
// fall inside it, and has the destination written (cut/CutAlgorithm.cpp).

#include "clipstore/ClipStoreTypes.h"
#include "cut/CutAlgorithm.h"
#include "filter/ZFileWriterFilter.h"
#include "model/StringConversion.h"

namespace {

// Builds a fresh context for each call. It borrows the filter, trace and state as raw pointers, so
// it must not outlive the filter. The notify callback and its context are copied here, so a setter
// called later does not reach a context already built.
CutContext MakeCutContext(ZFileWriterFilter* filter, FileTraceInfo* trace, CutState* state,
                          NotifyCallback notify, void* context) {
    CutContext cut;
    cut.services = filter;
    cut.trace = trace;
    cut.state = state;
    cut.notify = [notify, context](const std::string& text) {
        if (notify != nullptr) {
            // The string is freed as soon as the callback returns, so a host that wants to keep
            // the text must copy it.
            BSTR wide = AnsiToBstr(text);
            notify(1, 0, wide, context);
            SysFreeString(wide);
        }
    };
    cut.deliverErrorText = [filter](bool hasError, const std::string& text) {
        filter->DeliverErrorText(hasError, text);
    };
    return cut;
}

// The lowered time of a record; wraps instead of overflowing on extreme shifts.
int64_t Shifted(int64_t time, int64_t shift) {
    return static_cast<int64_t>(static_cast<uint64_t>(time) - static_cast<uint64_t>(shift));
}

}  // namespace

STDMETHODIMP ZFileWriterFilter::SetCutSourceFile(BSTR path) {
    return AtComBoundary([&]() -> HRESULT {
        cutState_.sourcePath = WideToAnsi(path);
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::SetCutDestinationFile(BSTR path) {
    return AtComBoundary([&]() -> HRESULT {
        cutState_.destinationPath = WideToAnsi(path);
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::PrepareCut(const LONGLONG* start, const LONGLONG* stop, LONG reservedFlag) {
    return AtComBoundary([&]() -> HRESULT {
        if (start == nullptr || stop == nullptr) {
            return E_POINTER;
        }
        CutContext cut = MakeCutContext(this, &trace_, &cutState_, notifyCallback_, contextA_);
        // The leading :: picks the free function; inside the member the bare name would find this
        // method instead.
        return ::PrepareCut(cut, *start, *stop, reservedFlag);
    });
}

// Answers from the record at lookupIndex, which this method only moves forward, so measurement
// times are best asked in rising order. When nothing is prepared or the records are used up, it
// returns S_OK and leaves *position unwritten.
STDMETHODIMP ZFileWriterFilter::GetCutPosition(double* position, LONGLONG measureTime, LONGLONG timeShift,
                                               LONG asSampleIndex) {
    return AtComBoundary([&]() -> HRESULT {
        if (position == nullptr) {
            return E_POINTER;
        }
        CutState& s = cutState_;
        if (!s.prepared || s.lookupIndex >= s.records.size()) {
            return S_OK;
        }
        // Stops at the first record not earlier than the requested time: with records at 100, 200
        // and 300, asking for 150 stops at 200.
        while (s.records[s.lookupIndex].measureTime < measureTime) {
            if (++s.lookupIndex == s.records.size()) {
                return S_OK;
            }
        }
        CutSampleRecord& r = s.records[s.lookupIndex];
        // The lowered time is stored in the record, so later calls that start at this record
        // compare against it.
        r.measureTime = Shifted(r.measureTime, timeShift);
        const bool video = ClipStore::IsVideoChunk(r.chunkType);
        const int32_t first = video ? s.firstVideoSample : s.firstAudioSample;
        const double startSeconds = video ? s.videoStartSeconds : s.audioStartSeconds;
        // Positions count from the cut's first sample of the same stream: sample 130 with first
        // 100 gives 30. The subtraction runs in 64 bits so that it cannot overflow.
        if (asSampleIndex != 0) {
            *position = static_cast<double>(static_cast<int32_t>(int64_t{r.sampleNumber} - first));
        } else {
            *position = r.seconds - startSeconds;
        }
        return S_OK;
    });
}

STDMETHODIMP ZFileWriterFilter::ExecuteCut() {
    return AtComBoundary([&]() -> HRESULT {
        CutContext cut = MakeCutContext(this, &trace_, &cutState_, notifyCallback_, contextA_);
        return ::ExecuteCut(cut);
    });
}

STDMETHODIMP ZFileWriterFilter::IsCutPrepared() {
    return AtComBoundary([&]() -> HRESULT { return cutState_.prepared ? S_OK : E_FAIL; });
}
