// Ring-buffer files (CRBAVIFile) and virtual indexes (CRBAVIFileVirtual).
//
// A ring-buffer file holds the samples of a running recording in a temporary
// file, each with its stream, chunk type, sample number and measurement time.
// With a buffer duration it keeps only the latest period by measurement time,
// reaching back to the video key frame at or before the period's start so that
// what it holds decodes from its oldest sample. Space of samples that fell out
// of the period is reused, so the file stays near the size of what it retains.
//
// Conventions shared by every function below:
// - A null handle (or null handle address) gives false, 0 or nothing; no call
//   crashes on a bad argument.
// - Times are measurement times in ns; -1 means none. A sample without a time
//   (an empty sample standing for a dropped frame, or any sample stored with a
//   negative time) keeps its stored time -1 in every result, but for retention
//   and positioning it counts at the time of the sample before it in arrival
//   order (or, for samples before the first timed one, at that first time).
// - Retained samples are numbered from 0, oldest first, in arrival order.
// - Sizes of a save (RBAVICalculateFileSize) are in KiB (1,024 bytes, rounded
//   up), the unit of the host's size limit.
// - Each handle serialises its own calls; one handle may be used from several
//   threads, but its read position is shared by all of them.
#pragma once

#include <cstdint>
#include <string>

#include "clipstore/ClipStoreTypes.h"

namespace ClipStore {

class CAVIFile;
class CRBAVIFile;         // ring-buffer file on disk
class CRBAVIFileVirtual;  // index entries only, no file

// Creates (or truncates) the ring-buffer file at path. It keeps everything
// until RBAVISetBufferDuration sets a period. Null when the file cannot be
// created (a missing folder, no access), with the Win32 code in GetLastError.
[[nodiscard]] CRBAVIFile* RBAVIFileCreate(const char* path);

// Opens, read only, a ring-buffer file whose process was killed: what its
// last checkpoint (about once a second) named as retained, with its label and
// stream information; samples are read as from any handle and nothing can be
// added. Closing this handle leaves the file on disk. Null when path holds no
// ring-buffer file.
[[nodiscard]] CRBAVIFile* RBAVIFileOpen(const char* path);

// The owner's label (up to 3 KiB: the recording the file belongs to), kept in
// the file's header from now on. False for a handle of RBAVIFileOpen.
[[nodiscard]] bool RBAVISetLabel(CRBAVIFile* file, const std::string& label);
// Makes a checkpoint now: what the file retains survives its process.
[[nodiscard]] bool RBAVIFlush(CRBAVIFile* file);
// The first write to disk that failed (a checkpoint, the label) since the
// last call, ERROR_SUCCESS when none; a failure is told once until writes
// succeed again. Samples are kept in memory meanwhile.
DWORD RBAVITakeWriteError(CRBAVIFile* file);
// True once when writes succeed again after a failure RBAVITakeWriteError told.
bool RBAVITakeWritesRecovered(CRBAVIFile* file);
bool RBAVIGetLabel(CRBAVIFile* file, std::string* label);

// Closes the file, removes it from disk and sets *file to null. Ring-buffer
// files are temporary: nothing of them outlives the handle.
void RBAVIFileClose(CRBAVIFile** file);
// The path the file was created at; empty for null.
std::string RBAVIFileGetPath(const CRBAVIFile* file);
// True when closing the file removes it (a file made by RBAVIFileCreate),
// false for one opened to be read back, which its owner removes.
[[nodiscard]] bool RBAVIFileRemovedOnClose(const CRBAVIFile* file);

// Sets the period kept, in ns, measured back from the newest sample's time.
// INT64_MAX or a negative value keeps everything. Applies at once to what the
// file already holds. False for a null handle.
[[nodiscard]] bool RBAVISetBufferDuration(CRBAVIFile* file, int64_t duration);
// The period set, INT64_MAX when everything is kept (also for a null handle).
int64_t RBAVIGetBufferDuration(CRBAVIFile* file);

// The size of the blocks the file's data is laid out in: a power of two from
// 4 KiB to 1 MiB, the default. A file bounded to a short stretch (one group of
// pictures) stays near that stretch on disk with small blocks; a long period
// is written and copied in fewer, larger pieces with large ones. Only before
// the first sample: false once the file holds data, for a handle of
// RBAVIFileOpen, a null handle or another size.
[[nodiscard]] bool RBAVISetBlockSize(CRBAVIFile* file, uint32_t bytes);

// Records which streams the recording has; the file only stores the facts.
[[nodiscard]] bool RBAVISetStreamInformation(CRBAVIFile* file, bool hasVideo, bool hasAudio);
// Both false for a null handle (and the result false). Null pointers are skipped.
bool RBAVIGetStreamInformation(CRBAVIFile* file, bool* hasVideo, bool* hasAudio);

// Appends a sample: size bytes of data (the chunk's payload, without the chunk
// header), its chunk type ('db', 'dc', 'wb'), the recording's sample number and
// the measurement time. No data, size 0, 'dc' and time -1 add an empty video
// sample that keeps its place among the others. Samples older than the period
// go. False (and nothing added) for a null handle, a negative size, data null
// with size > 0, or a write failure (a full disk; its Win32 code in GetLastError).
[[nodiscard]] bool RBAVIAddSample(CRBAVIFile* file, int stream, const void* data, int size, WORD chunkType,
                                  int sampleNumber, int64_t time);

// Number of retained samples, empty samples included.
int RBAVIGetSampleCount(CRBAVIFile* file);

// Sets the read position for RBAVIGetSample. time -1 (any negative time): the
// oldest sample. Otherwise, without fromKeyFrame: the first sample whose time
// is at or after time. With fromKeyFrame: the last video key frame ('db') at or
// before time; where there is none, the oldest sample, since what precedes the
// first key frame depends on content before this file. *index (if given)
// receives the position's retained index (from 0). False when the file holds
// no sample at the position (empty file, or no sample at or after time).
[[nodiscard]] bool RBAVISetFirstSample(CRBAVIFile* file, int64_t time, bool fromKeyFrame, int* index);

// Reads the sample at the read position and advances it. *size in: the
// capacity of buffer in bytes; out: the payload size (the chunk header is not
// stored). The payload is written to buffer; an empty sample gives size 0,
// 'dc' and time -1. When the capacity is too small the result is false, *size
// receives the size needed and the position stays, so the caller may retry.
// False at the end, for a null handle or null pointers, or a read failure;
// only a read failure leaves a Win32 code (the read's) in GetLastError, the
// others ERROR_SUCCESS. stream, chunkType, time and sampleNumber may be null
// when not wanted.
[[nodiscard]] bool RBAVIGetSample(CRBAVIFile* file, int* stream, void* buffer, int* size, WORD* chunkType,
                                  int64_t* time, int* sampleNumber);

// Appends the sample at the read position to target (a CAVIFile being
// written) and advances the position, as RBAVIGetSample followed by
// AVIAddSample(target, its stream, its payload, its size, its chunk type, its
// stored time) would: the same bytes, copied file to file (by the operating
// system where it can). The out values are the sample's, as RBAVIGetSample
// gives them. False at the end (*win32Error ERROR_SUCCESS); when the sample
// cannot be read, false with the read's Win32 code and the position unchanged,
// so that a caller may fail and try again later; a failure of target as
// AVIAddSample reports it (the position advances: the sample is passed).
[[nodiscard]] bool RBAVICopySample(CRBAVIFile* file, CAVIFile* target, int* stream, int* size,
                                   WORD* chunkType, int64_t* time, int* sampleNumber, DWORD* win32Error);

// Facts of the index-th retained sample (from 0), without reading its data:
// chunk type, stored time (-1 for an empty sample), *size the payload size in
// bytes and *sampleNumber the sample number given to RBAVIAddSample. False
// past the end. Null out pointers are skipped.
bool RBAVIGetSampleInfo(CRBAVIFile* file, int index, WORD* chunkType, int64_t* time, LONG* size,
                        LONG* sampleNumber);

// True when a video key frame ('db') is retained.
[[nodiscard]] bool RBAVIHasKeyFrame(CRBAVIFile* file);
[[nodiscard]] bool RBAVIHasKeyFrame(CRBAVIFileVirtual* file);

// True when a key frame is retained at or before time, so that a save from
// time can start with it. A negative time stands for the oldest sample's time.
[[nodiscard]] bool RBAVIHasKeyFrameBeforeMeasureTime(CRBAVIFile* file, int64_t time);
[[nodiscard]] bool RBAVIHasKeyFrameBeforeMeasureTime(CRBAVIFileVirtual* file, int64_t time);

// KiB that writing the samples from the position RBAVISetFirstSample(time,
// fromKeyFrame) to the end into an AVI adds: payloads, chunk headers with their
// padding, the index entries (idx1 and the OpenDML standard index) and the
// stored measurement times, each sample as the AVI writer stores it. The file's own headers are not included;
// the caller counts them once per output file. 0 when nothing would be written.
int64_t RBAVICalculateFileSize(CRBAVIFile* file, int64_t time, bool fromKeyFrame);
int64_t RBAVICalculateFileSize(CRBAVIFileVirtual* file, int64_t time, bool fromKeyFrame);

// An index without data, keeping the latest duration (ns; INT64_MAX or
// negative keeps everything) by the same rule as a ring-buffer file. The two
// bools are the stream information. Null only when out of memory.
[[nodiscard]] CRBAVIFileVirtual* RBAVIFileCreateVirtual(int64_t duration, bool hasVideo, bool hasAudio);

// Appends the retained index of file to the virtual index, oldest first, as if
// the samples were added to it in that order. False if either handle is null.
[[nodiscard]] bool RBAVICopySampleInformation(CRBAVIFile* file, CRBAVIFileVirtual* virtualFile);

// Number of entries the virtual index retains.
int RBAVIGetSampleCount(CRBAVIFileVirtual* file);

// Frees the virtual index and sets *file to null.
void RBAVIDeleteVirtual(CRBAVIFileVirtual** file);

}  // namespace ClipStore
