// IZFileWriterFilterTest: each method opens the AVI named by its path, makes
// one read through the AVI library and closes the file again.
#include "clipstore/ClipStore.h"
#include "filter/ZFileWriterFilter.h"
#include "model/OwnedAviFile.h"
#include "model/StringConversion.h"

namespace {

// Opens path, runs read on the handle and closes it, also when a failed
// allocation leaves the read. A close failure only adds to the filter's
// error text; it never changes the result.
template <typename Read>
HRESULT WithAviFile(ZFileWriterFilter* filter, BSTR path, Read read) {
    bool failed = false;
    std::string failure;
    HRESULT result = E_FAIL;
    {
        OwnedAviFile<ZFileWriterFilter> file(filter, true, &failed, &failure);
        *file.Out() = filter->OpenAviFile(WideToAnsi(path), false);
        if (!file) {
            return E_FAIL;  // OpenAviFile has notified the host
        }
        result = read(file.Get()) ? S_OK : E_FAIL;
    }
    filter->AddErrorText(failed, failure);
    return result;
}

}  // namespace

STDMETHODIMP ZFileWriterFilter::ReadSample(BSTR path, void* buffer, LONG* size, LONG stream,
                                           LONG sampleNumber, LONGLONG* measureTime) {
    return AtComBoundary([&]() -> HRESULT {
        return WithAviFile(this, path, [&](ClipStore::CAVIFile* file) {
            LONG flags = 0;  // not handed out
            // ClipStore counts in int, the interface in LONG (long on Windows).
            int bytes = size != nullptr ? static_cast<int>(*size) : 0;
            const bool read = ClipStore::AVIGetSample(
                file, stream, sampleNumber, buffer, size != nullptr ? &bytes : nullptr, &flags, measureTime);
            if (size != nullptr) {
                *size = bytes;
            }
            return read;
        });
    });
}

STDMETHODIMP ZFileWriterFilter::TestReserved() {
    return AtComBoundary([&]() -> HRESULT { return S_OK; });
}

STDMETHODIMP ZFileWriterFilter::ReadMeasureValue(BSTR path, LONG stream, LONG sampleNumber,
                                                 LONGLONG* measureTime) {
    return AtComBoundary([&]() -> HRESULT {
        return WithAviFile(this, path, [&](ClipStore::CAVIFile* file) {
            return ClipStore::AVIGetMeasureValue(file, stream, sampleNumber, measureTime);
        });
    });
}

STDMETHODIMP ZFileWriterFilter::ReadSampleCount(BSTR path, LONG* stream, LONG* count) {
    return AtComBoundary([&]() -> HRESULT {
        if (stream == nullptr || count == nullptr) {
            return E_POINTER;
        }
        return WithAviFile(this, path, [&](ClipStore::CAVIFile* file) {
            int samples = static_cast<int>(*count);
            const bool read = ClipStore::AVIGetSampleCount(file, *stream, &samples);
            *count = samples;
            return read;
        });
    });
}

STDMETHODIMP ZFileWriterFilter::ReadAllMeasureValues(BSTR path, std::list<int64_t>* values) {
    return AtComBoundary([&]() -> HRESULT {
        if (values == nullptr) {
            return E_POINTER;
        }
        return WithAviFile(this, path, [&](ClipStore::CAVIFile* file) {
            // Always stream 0; a time that cannot be read adds -1.
            int count = 0;
            ClipStore::AVIGetSampleCount(file, 0, &count);
            for (int n = 1; n <= count; ++n) {
                int64_t time = -1;
                ClipStore::AVIGetMeasureValue(file, 0, n, &time);
                values->push_back(time);
            }
            return true;
        });
    });
}
