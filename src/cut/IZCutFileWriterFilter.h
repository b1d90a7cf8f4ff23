// The host's interface for cutting a recorded AVI between two measurement
// times. Slot order is part of the binary contract.
#pragma once

#include "platform/com.h"

// {F0C4FF2E-0F48-4738-A63A-4A2AD42AB0E8}
inline constexpr IID IID_IZCutFileWriterFilter = {
    0xF0C4FF2E, 0x0F48, 0x4738, {0xA6, 0x3A, 0x4A, 0x2A, 0xD4, 0x2A, 0xB0, 0xE8}};

struct IZCutFileWriterFilter : public IUnknown {
    STDMETHOD(SetCutSourceFile)(BSTR path) PURE;                                                 // 3
    STDMETHOD(SetCutDestinationFile)(BSTR path) PURE;                                            // 4
    STDMETHOD(PrepareCut)(const LONGLONG* start, const LONGLONG* stop, LONG reservedFlag) PURE;  // 5
    STDMETHOD(GetCutPosition)
    (double* position, LONGLONG measureTime, LONGLONG timeShift,
     LONG asSampleIndex) PURE;        // 6
    STDMETHOD(ExecuteCut)() PURE;     // 7
    STDMETHOD(IsCutPrepared)() PURE;  // 8
};
