// The host's interface to the filter: settings, callbacks, recording
// control, triggers and saves. Slot order is part of the binary contract.
#pragma once

#include <cstdint>

#include "platform/com.h"

// {14965479-8220-43D2-9223-B5439A617F6C}
inline constexpr IID IID_IZFileWriterFilter = {
    0x14965479, 0x8220, 0x43D2, {0x92, 0x23, 0xB5, 0x43, 0x9A, 0x61, 0x7F, 0x6C}};

// Host callbacks. contextA and contextB are the host's, passed back unchanged.
using SampleTimeCallback = HRESULT (*)(int64_t* measureTime, double* sampleNumber, void* contextA,
                                       int32_t batched);
using MeasureTimeCallback = HRESULT (*)(int64_t position, void* contextB, int64_t* measureTime, bool isVideo);
using FrameCounterCallback = HRESULT (*)(void* contextB, int32_t* dropped, int32_t* delivered);
using ProgressCallback = HRESULT (*)(uint32_t* done, uint32_t* total, void* contextA);
// kind 1: error text with code 0; kind 0: a status code with empty text.
using NotifyCallback = HRESULT (*)(int32_t kind, HRESULT code, BSTR text, void* contextA);
using SaveDoneCallback = HRESULT (*)(bool aborted, double framesPerSecond, void* contextA,
                                     bool endedByTrigger, bool empty);
using DurationCallback = HRESULT (*)(double* seconds, void* contextA);

// Status codes: customer-defined HRESULTs of the interface facility.
constexpr HRESULT FW_E_SAVE_RUNNING = static_cast<HRESULT>(0xA004050Bu);
constexpr HRESULT FW_S_POSTTRIGGER_STARTED = static_cast<HRESULT>(0x20040510u);
constexpr HRESULT FW_S_TRIGGER_RELEASED = static_cast<HRESULT>(0x20040511u);
constexpr HRESULT FW_S_FIRST_TRIGGER = static_cast<HRESULT>(0x20040512u);
constexpr HRESULT FW_S_POSTTRIGGER_ELAPSED = static_cast<HRESULT>(0x20040513u);
constexpr HRESULT FW_S_SIZE_LIMIT_REACHED = static_cast<HRESULT>(0x20040515u);

struct IZFileWriterFilter : public IUnknown {
    STDMETHOD(SetRingBufferDuration)(LONGLONG durationNs) PURE;                                    // 3
    STDMETHOD(Trigger)(LONGLONG preTriggerMs, LONGLONG postTriggerMs, LONG start) PURE;            // 4
    STDMETHOD(SetSaveEvent)(HANDLE* event) PURE;                                                   // 5
    STDMETHOD(Save)(double* framesPerSecond, LONG async) PURE;                                     // 6
    STDMETHOD(SetRecordMode)(LONG mode, LONG direct, LONG triggerWhileSaving) PURE;                // 7
    STDMETHOD(SetSizeLimit)(LONG splitBuffer, LONG limitEnabled, LONG limit) PURE;                 // 8
    STDMETHOD(GetFrameRate)(float* framesPerSecond) PURE;                                          // 9
    STDMETHOD(GetInsertedFrameCount)(LONG* count) PURE;                                            // 10
    STDMETHOD(GetDropLevel)(LONG* level) PURE;                                                     // 11
    STDMETHOD(StartRecording)(BSTR path) PURE;                                                     // 12
    STDMETHOD(PrepareNextRecording)(BSTR path) PURE;                                               // 13
    STDMETHOD(SwitchToNextRecording)() PURE;                                                       // 14
    STDMETHOD(AbortSave)() PURE;                                                                   // 15
    STDMETHOD(IsSaving)() PURE;                                                                    // 16
    STDMETHOD(PauseRecording)() PURE;                                                              // 17
    STDMETHOD(ResumeRecording)() PURE;                                                             // 18
    STDMETHOD(SetSampleTimeCallback)(SampleTimeCallback callback, void* context, LONG live) PURE;  // 19
    STDMETHOD(SetMeasureTimeCallback)(MeasureTimeCallback callback, void* context) PURE;           // 20
    STDMETHOD(SetFrameCounterCallback)(FrameCounterCallback callback, void* context) PURE;         // 21
    STDMETHOD(SetProgressCallback)(ProgressCallback callback, void* context) PURE;                 // 22
    STDMETHOD(SetNotifyCallback)(NotifyCallback callback, void* context) PURE;                     // 23
    STDMETHOD(SetSaveDoneCallback)(SaveDoneCallback callback, void* context) PURE;                 // 24
    STDMETHOD(SetDurationCallback)(DurationCallback callback, void* context) PURE;                 // 25
};
