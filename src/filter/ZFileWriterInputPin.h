// ZFileWriterInputPin: the filter's one pin, "Input". It takes the byte
// stream of an AVI multiplexer (one chunk per buffer) and hands each buffer,
// on the delivering thread, to the filter's sample path.
#pragma once

#include "platform/baseclasses.h"

class ZFileWriterFilter;

class ZFileWriterInputPin : public CRenderedInputPin {
public:
    ZFileWriterInputPin(ZFileWriterFilter* filter, CCritSec* filterLock, HRESULT* result);
    ~ZFileWriterInputPin() override;

    HRESULT CheckMediaType(const CMediaType* mediaType) override;

    STDMETHODIMP QueryInternalConnections(IPin** pins, ULONG* count) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP ReceiveCanBlock() override;

private:
    ZFileWriterFilter* filter_;  // not counted: the filter outlives its pin
    CCritSec receiveLock_;       // serialises Receive and EndOfStream
};
