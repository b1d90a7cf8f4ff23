// The host's interface for reading samples and measurement times back from
// an AVI. Slot order is part of the binary contract.
#pragma once

#include <cstdint>
#include <list>

#include "platform/com.h"

// {304626B3-E615-4107-889A-900A5C817800}
inline constexpr IID IID_IZFileWriterFilterTest = {
    0x304626B3, 0xE615, 0x4107, {0x88, 0x9A, 0x90, 0x0A, 0x5C, 0x81, 0x78, 0x00}};

struct IZFileWriterFilterTest : public IUnknown {
    STDMETHOD(ReadSample)
    (BSTR path, void* buffer, LONG* size, LONG stream, LONG sampleNumber,
     LONGLONG* measureTime) PURE;                                                                        // 3
    STDMETHOD(TestReserved)() PURE;                                                                      // 4
    STDMETHOD(ReadMeasureValue)(BSTR path, LONG stream, LONG sampleNumber, LONGLONG* measureTime) PURE;  // 5
    STDMETHOD(ReadSampleCount)(BSTR path, LONG* stream, LONG* count) PURE;                               // 6
    // Appends to a list the caller owns (one process, one list implementation).
    STDMETHOD(ReadAllMeasureValues)(BSTR path, std::list<int64_t>* values) PURE;  // 7
};
