// IZCutFileWriterFilter. The selection and the copy arrive with the cut;
// what can be answered from CutState alone is answered now.
#include "filter/ZFileWriterFilter.h"

STDMETHODIMP ZFileWriterFilter::SetCutSourceFile(BSTR /*path*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::SetCutDestinationFile(BSTR /*path*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::PrepareCut(const LONGLONG* /*start*/, const LONGLONG* /*stop*/,
                                           LONG /*reservedFlag*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::GetCutPosition(double* /*position*/, LONGLONG /*measureTime*/,
                                               LONGLONG /*timeShift*/, LONG /*asSampleIndex*/) {
    // Nothing can be prepared yet, so there is never an answer: the position
    // stays as the caller set it.
    return S_OK;
}

STDMETHODIMP ZFileWriterFilter::ExecuteCut() {
    return cutState_.prepared ? E_NOTIMPL : E_FAIL;
}

STDMETHODIMP ZFileWriterFilter::IsCutPrepared() {
    return cutState_.prepared ? S_OK : E_FAIL;
}
