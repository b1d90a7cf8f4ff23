// Recording control and triggers of IZFileWriterFilter. They need the
// recording engine and arrive with it; until then they refuse plainly.
#include "filter/ZFileWriterFilter.h"

STDMETHODIMP ZFileWriterFilter::StartRecording(BSTR /*path*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::PrepareNextRecording(BSTR /*path*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::SwitchToNextRecording() {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::PauseRecording() {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::ResumeRecording() {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::Trigger(LONGLONG /*preTriggerMs*/, LONGLONG /*postTriggerMs*/,
                                        LONG /*start*/) {
    return E_NOTIMPL;
}
