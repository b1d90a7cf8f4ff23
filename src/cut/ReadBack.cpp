// IZFileWriterFilterTest: reading samples and measurement times back from an
// AVI. The reads arrive with the AVI library's reader.
#include "filter/ZFileWriterFilter.h"

STDMETHODIMP ZFileWriterFilter::ReadSample(BSTR /*path*/, void* /*buffer*/, LONG* /*size*/, LONG /*stream*/,
                                           LONG /*sampleNumber*/, LONGLONG* /*measureTime*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::TestReserved() {
    return S_OK;
}

STDMETHODIMP ZFileWriterFilter::ReadMeasureValue(BSTR /*path*/, LONG /*stream*/, LONG /*sampleNumber*/,
                                                 LONGLONG* /*measureTime*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::ReadSampleCount(BSTR /*path*/, LONG* /*stream*/, LONG* /*count*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::ReadAllMeasureValues(BSTR /*path*/, std::list<int64_t>* /*values*/) {
    return E_NOTIMPL;
}
