// Save requests of IZFileWriterFilter. Saving arrives with the save worker;
// until then the requests refuse plainly.
#include "filter/ZFileWriterFilter.h"

STDMETHODIMP ZFileWriterFilter::Save(double* /*framesPerSecond*/, LONG /*async*/) {
    return E_NOTIMPL;
}

STDMETHODIMP ZFileWriterFilter::AbortSave() {
    return E_NOTIMPL;
}

// Not subject to the busy rule: it tells the host when it may retry.
STDMETHODIMP ZFileWriterFilter::IsSaving() {
    return IsBusy() ? S_OK : S_FALSE;
}
