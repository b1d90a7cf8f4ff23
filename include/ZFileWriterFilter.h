// ZFileWriterFilter.h: what a host application needs to drive the recorder
// module ZFileWriterFilter.ax. The module itself is built from this header,
// so the declarations here are the binary contract: slot order, parameter
// types and values.
//
// Loading: LoadLibrary the module, GetProcAddress "DllGetClassObject", ask it
// for IID_IClassFactory of CLSID_ZFileWriterFilter, CreateInstance with
// IID_IUnknown, then QueryInterface for the interfaces below, IBaseFilter (to
// put the filter into a graph behind an AVI multiplexer) and
// IAMFilterMiscFlags where the build has it. Release everything before
// FreeLibrary; DllCanUnloadNow answers S_OK then. The host guide
// (docs/host-guide.md) tells the whole story with timelines and an example.
//
// Units: Trigger takes milliseconds; ring-buffer durations and measurement
// times are nanoseconds (int64); the size limit is in kibibytes (1,024
// bytes, rounded up); DirectShow times are 100 ns units.
//
// Threads: every method may be called from any host thread; none needs the
// graph's lock. Set callbacks and settings before the graph runs. Callbacks
// arrive on the multiplexer's streaming thread (while recording) or on the
// save thread (asynchronous saves), or on the host thread that called Save
// or the cut; each callback says which.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <unknwn.h>
#include <oleauto.h>
// clang-format on
#else
// Elsewhere the project's own COM stand-in: the same names and layouts.
#include "platform/com.h"
#endif

// {19369725-3BC6-4AA4-9E14-603CAEBA5F0D}: the filter's class.
inline constexpr CLSID CLSID_ZFileWriterFilter = {
    0x19369725, 0x3BC6, 0x4AA4, {0x9E, 0x14, 0x60, 0x3C, 0xAE, 0xBA, 0x5F, 0x0D}};

// {14965479-8220-43D2-9223-B5439A617F6C}
inline constexpr IID IID_IZFileWriterFilter = {
    0x14965479, 0x8220, 0x43D2, {0x92, 0x23, 0xB5, 0x43, 0x9A, 0x61, 0x7F, 0x6C}};

// {F0C4FF2E-0F48-4738-A63A-4A2AD42AB0E8}
inline constexpr IID IID_IZCutFileWriterFilter = {
    0xF0C4FF2E, 0x0F48, 0x4738, {0xA6, 0x3A, 0x4A, 0x2A, 0xD4, 0x2A, 0xB0, 0xE8}};

// ---- Host callbacks --------------------------------------------------------------------------------
// Plain functions with the platform's default calling convention; their
// results are ignored unless said. contextA and contextB are the host's,
// passed back unchanged: the last of SetSampleTimeCallback, SetProgressCallback,
// SetNotifyCallback, SetSaveDoneCallback and SetDurationCallback decides
// contextA for all of them; the last of SetMeasureTimeCallback and
// SetFrameCounterCallback decides contextB.

// A sample's measurement time and number: live while recording (streaming
// thread, batched 0, in mode 0 with live set), after each sample for times
// collected during it (streaming thread, batched 1), and while saving (save
// thread or Save's caller). Read-only for the host.
using SampleTimeCallback = HRESULT (*)(int64_t* measureTime, double* sampleNumber, void* contextA,
                                       int32_t batched);
// Asks the host for the measurement time of the sample about to be recorded
// (streaming thread, once per sample, under the filter's sample lock: call
// nothing of the filter from here). position: the video frame number
// (dropped + delivered frames, from the frame counter) or the audio time in
// 100 ns units. Write *measureTime in ns; a negative time leaves the sample out.
using MeasureTimeCallback = HRESULT (*)(int64_t position, void* contextB, int64_t* measureTime, bool isVideo);
// Asks for the camera's frame counters before each video sample (streaming
// thread, under the sample lock: call nothing of the filter). The filter
// fills frames dropped before the sample with empty frames.
using FrameCounterCallback = HRESULT (*)(void* contextB, int32_t* dropped, int32_t* delivered);
// Progress of a save or a cut (the thread that runs it): *done of *total.
// Its result is handed back to the save or cut. A save's done never goes
// back and reaches total only as the save ends. Save callbacks hold no lock
// of the filter: getters, IsSaving and AbortSave may be called from them.
using ProgressCallback = HRESULT (*)(uint32_t* done, uint32_t* total, void* contextA);
// kind 1: an error text (code 0), entries "File Writer: ..." joined by "; ";
// kind 0: a status code (FW_S_POSTTRIGGER_ELAPSED, FW_S_SIZE_LIMIT_REACHED)
// with empty text. Streaming thread after a sample, or the thread of the call
// that produced the text (StartRecording, PrepareNextRecording, Stop, a save,
// a cut). The text is the filter's and freed when the callback returns: copy
// it to keep it. May call the filter's control methods (Trigger, Save, ...)
// but must not wait for the streaming thread.
using NotifyCallback = HRESULT (*)(int32_t kind, HRESULT code, BSTR text, void* contextA);
// The end of one recording's save (save thread or Save's caller) or of an
// aborted save (AbortSave's caller): the measured frame rate written into the
// file, whether the recording was ended by a post-trigger period (mode 1) and
// whether nothing was recorded (the file is then the placeholder copy). A
// save that failed (nothing at the output path) reports aborted, rate 0.0.
using SaveDoneCallback = HRESULT (*)(bool aborted, double framesPerSecond, void* contextA,
                                     bool endedByTrigger, bool empty);
// After each sample while a recording is current (streaming thread): the
// current recording's duration in whole seconds.
using DurationCallback = HRESULT (*)(double* seconds, void* contextA);

// ---- Status codes ----------------------------------------------------------------------------------
// Customer-defined HRESULTs of the interface facility.

// A setter, StartRecording or Trigger refused because a save runs; retry once IsSaving answers S_FALSE.
constexpr HRESULT FW_E_SAVE_RUNNING = static_cast<HRESULT>(0xA004050Bu);
// Trigger (end): the last active trigger ended; the post-trigger period runs.
constexpr HRESULT FW_S_POSTTRIGGER_STARTED = static_cast<HRESULT>(0x20040510u);
// Trigger (end): a trigger ended; others remain active or a period already runs.
constexpr HRESULT FW_S_TRIGGER_RELEASED = static_cast<HRESULT>(0x20040511u);
// Trigger (start): the first trigger of the current recording.
constexpr HRESULT FW_S_FIRST_TRIGGER = static_cast<HRESULT>(0x20040512u);
// NotifyCallback kind 0: a post-trigger period ended and its part of the recording was closed.
constexpr HRESULT FW_S_POSTTRIGGER_ELAPSED = static_cast<HRESULT>(0x20040513u);
// NotifyCallback kind 0, after every sample while it holds: the recording reached the size limit.
constexpr HRESULT FW_S_SIZE_LIMIT_REACHED = static_cast<HRESULT>(0x20040515u);

// ---- IZFileWriterFilter -------------------------------------------------------------------------------
// Settings, callbacks, recording control, triggers and saves. The setters
// (slots 3, 5, 7, 8, 19 to 25) follow one rule: while a save runs they change
// nothing and return FW_E_SAVE_RUNNING, otherwise they store and return S_OK.
// No method blocks for long unless it says so.
struct IZFileWriterFilter : public IUnknown {
    // How much stream time the ring buffer keeps before a trigger, in ns (the
    // file holds one second more as margin); negative keeps everything, 0
    // with direct recording keeps nothing. Used by record modes 1 and 2.
    // Call it before SetRecordMode: direct recording starts held only when
    // the mode is set with the duration already 0.
    STDMETHOD(SetRingBufferDuration)(LONGLONG durationNs) PURE;  // 3
    // start != 0: a trigger starts; preTriggerMs (ms, >= 0) replaces the ring
    // duration as the time kept before it. start == 0: a trigger ends; the
    // post-trigger period starts when the last active one ends. postTriggerMs
    // (ms; negative keeps the last value) is how long recording goes on after
    // it. Returns S_FALSE when the graph does not run, for a second start
    // while one is active (unless triggerWhileSaving) or an end without a
    // start; FW_E_SAVE_RUNNING while a save runs (unless triggerWhileSaving);
    // FW_S_FIRST_TRIGGER, FW_S_TRIGGER_RELEASED, FW_S_POSTTRIGGER_STARTED or
    // S_OK otherwise. Waits for the sample in progress.
    STDMETHOD(Trigger)(LONGLONG preTriggerMs, LONGLONG postTriggerMs, LONG start) PURE;  // 4
    // An event the save signals after each recording it saved (null: none).
    // The handle stays the host's; the filter keeps the pointer.
    STDMETHOD(SetSaveEvent)(HANDLE* event) PURE;  // 5
    // Asks for one finished recording to be saved. async 0: saves on the
    // calling thread (blocks until done), returns the save's result (E_FAIL
    // when no recording was finished) and writes the measured frame rate to
    // *framesPerSecond (may be null). async 1: starts a save thread (first
    // waiting for an earlier one) and returns S_OK at once; the rate comes
    // with SaveDoneCallback. While a save runs, a request only adds to the
    // count the running save serves; one save loop runs at a time, whatever
    // the mix of calls. Each saved recording ends with SaveDoneCallback.
    // A save whose file cannot be written whole (a full disk, a vanished
    // folder) removes its partial output and keeps every temporary file: the
    // synchronous call returns the system's error as an HRESULT
    // (HRESULT_FROM_WIN32(ERROR_DISK_FULL)), a kind-1 notification names the
    // file and the reason, SaveDoneCallback reports aborted with rate 0.0,
    // and the recording waits first in line; the next Save writes it whole.
    // A saved file whose measured frame rate cannot be written into it keeps
    // every frame at its rate as recorded: E_FAIL, and a kind-1 notification
    // names the file and the reason.
    STDMETHOD(Save)(double* framesPerSecond, LONG async) PURE;  // 6
    // mode 0 continuous, 1 triggered with a switch to the next prepared file
    // after each post-trigger period, 2 triggered into one file. direct 1 (with
    // mode 2 and a ring duration of 0): direct recording, held until a trigger
    // and paused after each post-trigger period. triggerWhileSaving 1: Trigger
    // is accepted during saves and several triggers may overlap. Only the
    // value 1 counts as true.
    STDMETHOD(SetRecordMode)(LONG mode, LONG direct, LONG triggerWhileSaving) PURE;  // 7
    // splitBuffer 1: keep a split buffer so that the next file starts with a
    // key frame (always on in mode 1). limitEnabled 1 and limit >= 0: notify
    // FW_S_SIZE_LIMIT_REACHED once the recording holds limit KiB.
    STDMETHOD(SetSizeLimit)(LONG splitBuffer, LONG limitEnabled, LONG limit) PURE;  // 8
    // The frame rate measured over the last second of video (0 before any); S_OK.
    STDMETHOD(GetFrameRate)(float* framesPerSecond) PURE;  // 9
    // Empty frames inserted for frames the camera dropped, since Run; S_OK.
    STDMETHOD(GetInsertedFrameCount)(LONG* count) PURE;  // 10
    // 0 to 30, rising while the camera drops more frames than were filled in; S_OK.
    STDMETHOD(GetDropLevel)(LONG* level) PURE;  // 11
    // Names the output AVI (full path) and makes it the current recording.
    // Its temporary files are created beside it at once; a failure comes as
    // a kind-1 notification before this returns. FW_E_SAVE_RUNNING while a
    // save runs, else S_OK. Waits for the sample in progress and for a save.
    STDMETHOD(StartRecording)(BSTR path) PURE;  // 12
    // Names the file the next switch moves to (queued in order). E_FAIL after
    // Stop until the next Run; S_OK otherwise, also while a save runs.
    STDMETHOD(PrepareNextRecording)(BSTR path) PURE;  // 13
    // The next prepared recording becomes current; the old one is finished
    // and waits for a save. E_FAIL without a current or a prepared recording,
    // or after Stop. Waits for the sample in progress.
    STDMETHOD(SwitchToNextRecording)() PURE;  // 14
    // Stops the running save and waits for it to end (blocks). Only that
    // save ends: recordings and requests behind it wait for the next Save.
    // S_OK when a save was cut short (nothing of it remains; SaveDoneCallback
    // reports aborted), S_FALSE when nothing was running. From a callback on
    // the save's own thread it sets the request and returns at once.
    STDMETHOD(AbortSave)() PURE;  // 15
    // S_OK from a Save request until the save loop serving it has ended,
    // else S_FALSE. Callable from any callback.
    STDMETHOD(IsSaving)() PURE;  // 16
    // Pauses the current recording: samples are left out until
    // ResumeRecording. E_FAIL without a current recording, else S_OK.
    STDMETHOD(PauseRecording)() PURE;  // 17
    // Resumes it (video from the next key frame). No effect while direct
    // recording waits for a trigger. E_FAIL without a current recording.
    STDMETHOD(ResumeRecording)() PURE;  // 18
    // live 1: sample times are reported while recording (mode 0).
    STDMETHOD(SetSampleTimeCallback)(SampleTimeCallback callback, void* context, LONG live) PURE;  // 19
    // Needed for recording: without it no sample gets a measurement time.
    STDMETHOD(SetMeasureTimeCallback)(MeasureTimeCallback callback, void* context) PURE;    // 20
    STDMETHOD(SetFrameCounterCallback)(FrameCounterCallback callback, void* context) PURE;  // 21
    STDMETHOD(SetProgressCallback)(ProgressCallback callback, void* context) PURE;          // 22
    STDMETHOD(SetNotifyCallback)(NotifyCallback callback, void* context) PURE;              // 23
    STDMETHOD(SetSaveDoneCallback)(SaveDoneCallback callback, void* context) PURE;          // 24
    STDMETHOD(SetDurationCallback)(DurationCallback callback, void* context) PURE;          // 25
};

// ---- IZCutFileWriterFilter ----------------------------------------------------------------------------
// Cuts an AVI the recorder wrote between two measurement times into a new
// file, on the calling thread (PrepareCut and ExecuteCut block; progress
// through ProgressCallback, failures as kind-1 notifications).
struct IZCutFileWriterFilter : public IUnknown {
    // The paths are only stored; S_OK.
    STDMETHOD(SetCutSourceFile)(BSTR path) PURE;       // 3
    STDMETHOD(SetCutDestinationFile)(BSTR path) PURE;  // 4
    // Selects the samples between the measurement times *start and *stop
    // (ns; read, not written back): from the key frame at or before *start to
    // the first frame past *stop. E_FAIL when the source cannot be opened or
    // was not written by the recorder. reservedFlag: 0.
    STDMETHOD(PrepareCut)(const LONGLONG* start, const LONGLONG* stop, LONG reservedFlag) PURE;  // 5
    // Where measurement time measureTime falls in the prepared cut: seconds
    // from the first sample of its stream in the cut, or samples with
    // asSampleIndex 1. Times must not decrease from call to call. timeShift
    // (ns) is subtracted from that sample's time, and ExecuteCut writes the
    // shifted time. Always S_OK; *position stays as it was without an answer.
    STDMETHOD(GetCutPosition)
    (double* position, LONGLONG measureTime, LONGLONG timeShift, LONG asSampleIndex) PURE;  // 6
    // Writes the prepared cut to the destination. E_FAIL only when nothing is
    // prepared; a failure while writing comes as error text and S_OK.
    STDMETHOD(ExecuteCut)() PURE;  // 7
    // S_OK once PrepareCut accepted the source, else E_FAIL.
    STDMETHOD(IsCutPrepared)() PURE;  // 8
};
