// AVI files (CAVIFile): the final AVI files of a recording, and AVI files of
// any origin opened for reading.
//
// Written files are RIFF AVI with OpenDML extensions: the first RIFF ('AVI ')
// stays at or below 1 GiB and the file continues in 'AVIX' RIFFs; every strl
// has a super index ('indx'), every RIFF a standard index ('ix##') per stream,
// the first RIFF also an 'idx1'. Each sample's measurement time is kept in a
// 'JUNK' chunk at the end of each RIFF (tagged with bytes that are no text;
// files written before tagged it "ZFWT" and still read), which other readers
// skip as padding; files of other programs read with time -1.
//
// Conventions shared by every function below:
// - A null handle, a stream number outside 0..99 or a null required pointer
//   gives false (or null); no call crashes on a bad argument or a bad file.
// - Stream numbers are the two digits of the chunk ids ("00dc", "01wb"); the
//   strl lists are written in stream-number order, so a file's streams must
//   be numbered 0..n-1 without gaps.
// - Sample numbers start at 1, per stream, in file order; empty samples (a
//   zero-size chunk standing for a dropped frame) count.
// - Times are measurement times in ns; -1 means none.
// - Sizes for the host's size limit are in KiB (1,024 bytes, rounded up).
// - A handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "clipstore/ClipStoreTypes.h"

namespace ClipStore {

class CAVIFile;

// ---- Writing ----------------------------------------------------------------

// Creates (or truncates) the AVI file at path for writing. With a non-empty
// structureLogName, closing the file also writes a text log of its structure
// (every list and chunk with offset, id and size, and the indexes) to
// structureLogName + kStructureLogSuffix. Null when the file cannot be created
// (a missing folder, no access), with the Win32 code in GetLastError.
[[nodiscard]] CAVIFile* AVIFileCreate(const char* path, const char* structureLogName);

// Suffix of the structure log's file name.
inline constexpr const char* kStructureLogSuffix = "__AVI_STRUCTURE.log";

// Declares stream number `stream` from the stream info: fccType, fccHandler,
// dwFlags, wPriority, wLanguage, dwScale, dwRate, dwStart, dwInitialFrames,
// dwQuality, dwSampleSize, rcFrame and szName (written as the stream name)
// are taken over; lengths and buffer sizes are counted while writing. False on
// a handle not made by AVIFileCreate, a stream declared twice, or once the
// first sample has been added.
[[nodiscard]] bool AVIFileCreateStream(CAVIFile* file, int stream, const AVISTREAMINFOA& info);

// Sets the stream's format ('strf'): size bytes of format followed by
// extraSize extra bytes (video: a 40-byte BITMAPINFOHEADER and no extra;
// audio: the 18-byte WAVEFORMATEX and the cbSize bytes that follow it). extra
// may be null when extraSize is 0. False for an undeclared stream, size <= 0,
// or once the first sample has been added.
[[nodiscard]] bool AVIStreamSetFormat(CAVIFile* file, int stream, const void* format, int size,
                                      const void* extra, int extraSize);

// Appends one sample as chunk "NN" + chunkType ('db', 'dc', 'wb'; the two
// letters of the 16-bit code, high byte first) with size bytes of data and
// its measurement time. No data with size 0 writes a zero-size chunk (an
// empty sample). 'db' and 'wb' chunks are indexed as key frames.
// *win32Error (if given) receives ERROR_SUCCESS or the Win32 error code of the
// failure (ERROR_DISK_FULL for a full disk, ERROR_PATH_NOT_FOUND when the
// folder vanished, ERROR_INVALID_PARAMETER for bad arguments, or
// ERROR_FILE_TOO_LARGE past the largest size the indexes can describe).
// Data is buffered: a write error may surface on a later call; once one
// occurred every later call fails with the same code, and the file keeps the
// samples that reached the disk completely.
[[nodiscard]] bool AVIAddSample(CAVIFile* file, int stream, const void* data, int size, WORD chunkType,
                                int64_t time, DWORD* win32Error);

// Appends sample sampleNumber (from 1) of sourceStream of source (a handle of
// AVIFileOpen) to file as stream `stream` with chunkType, as AVIAddSample
// would add its payload with its stored time: the same bytes, but copied file
// to file (by the operating system where it can, a large payload never
// passing through memory of the caller's; a small one read straight into the
// writer's buffer). *size and *time (if given) receive the sample's payload
// size and stored time. False with *win32Error ERROR_SUCCESS when the file
// holds no such sample (past the end, outside the file), with the read's Win32
// code when reading it fails: nothing is added then. Other failures as
// AVIAddSample.
[[nodiscard]] bool AVICopySample(CAVIFile* file, int stream, WORD chunkType, CAVIFile* source,
                                 int sourceStream, int sampleNumber, int* size, int64_t* time,
                                 DWORD* win32Error);

// Sets the stream's dwScale (rate = dwRate / dwScale). For a video stream the
// main header's microseconds per frame follows. On a file being written it
// applies at close; on a file opened for update (AVIFileOpen with true) both
// headers are changed in place. False on a file opened read-only.
[[nodiscard]] bool AVISetScaleValue(CAVIFile* file, int stream, DWORD scale);

// Writes the structure log of the AVI file at path, as closing a file of
// AVIFileCreate does, to structureLogName + kStructureLogSuffix: for a file
// that took its final name by a rename or was changed in place. False when
// the file cannot be read or the log cannot be written; message then says why.
[[nodiscard]] bool AVIFileWriteStructureLog(const char* path, const char* structureLogName,
                                            std::string& message);

// Sets the stream's dwScale and dwRate together, for rates that a scale over
// the rate already written cannot give exactly (30000/1001). Same handles and
// main header as AVISetScaleValue; a rate of 0 gives false.
[[nodiscard]] bool AVISetStreamRate(CAVIFile* file, int stream, DWORD scale, DWORD rate);

// Sets the stream's dwStart (its delay, in its own units). Same handles as
// AVISetScaleValue.
[[nodiscard]] bool AVISetStreamStart(CAVIFile* file, int stream, DWORD start);

// Gives a file being written a label of up to 4 KiB (a temporary file naming
// the recording it belongs to), kept in a JUNK chunk of its header. False
// once the first sample was added.
[[nodiscard]] bool AVIFileSetLabel(CAVIFile* file, const std::string& label);
// *label = the label of a file opened with AVIFileOpen, empty when it has none.
bool AVIGetLabel(CAVIFile* file, std::string* label);
// Makes a checkpoint of a labelled file being written now rather than at its
// next sample: what it holds survives its process. For a file that takes no
// sample for a while (its recording paused or finished). False (with
// *win32Error) when the checkpoint or an earlier write failed, or for a null
// handle or a file being read.
[[nodiscard]] bool AVIFileCheckpoint(CAVIFile* file, DWORD* win32Error);
// True once when a file being written reaches the disk again after a failed
// checkpoint was told through AVIAddSample (a full disk with space again).
bool AVITakeWritesRecovered(CAVIFile* file);
// True while a file being written takes samples: a sample AVIAddSample
// refused because the disk refused the writes it needed leaves the file
// whole, and later ones are stored once the disk takes writes again. False
// once a failure ended the file, and for a null handle or a file being read.
bool AVITakesSamples(CAVIFile* file);

// KiB of the file's headers (everything before the first data chunk).
int64_t AVIGetRecordSizeOfFileHeader(CAVIFile* file);
// KiB the samples added so far occupy with their index entries and times:
// per sample its chunk header, payload and pad byte, its entries in 'ix##'
// (8 bytes) and in the time chunk (8 bytes), in the first RIFF also in 'idx1'
// (16 bytes), plus the lists and index headers of each RIFF.
int64_t AVIGetRecordSizeOfSamples(CAVIFile* file);

// ---- Opening and closing ------------------------------------------------------

// Opens an existing AVI file (AVI 1.0 or OpenDML, of any writer) and reads its
// headers and indexes; no payload is read. A file whose end was lost (its
// writer was killed) opens up to the last checkpoint its writer made, about
// once a second, with the measurement times up to there; one killed before
// its first checkpoint opens up to its last complete sample, without times. forUpdate opens it read-write for
// AVISetScaleValue and AVISetStreamStart. Null when the file is missing or is
// not a readable AVI (a truncated header, lying sizes, garbage), with the Win32
// code in GetLastError: the system's when the open or a read failed (an index
// read short would hide samples), ERROR_FILE_CORRUPT when it is no AVI.
[[nodiscard]] CAVIFile* AVIFileOpen(const char* path, bool forUpdate);

// Closes the file and sets *file to null. A file being written is completed
// first: buffered data, the indexes and the times written, the headers filled
// in (lengths, frame counts, suggested buffer sizes), then the structure log.
// flag: true for final files, false when the ring-buffer conversion closes a
// temporary file; both complete the file alike. False when anything of that
// failed (or for a null handle); message then receives the reason. Even then
// the file holds a readable AVI up to the last sample that reached the disk.
// *win32Error (if given) receives the Win32 code of the first write or close
// failure (ERROR_DISK_FULL, ...), ERROR_SUCCESS when the file reached the disk
// whole (a structure log that could not be written fails the call alone). A
// file written beside a taken name replaces it only when
// complete; an incomplete one is removed and the name keeps what it held.
[[nodiscard]] bool AVIFileClose(CAVIFile** file, bool flag, std::string& message,
                                DWORD* win32Error = nullptr);

// ---- Reading (handles of AVIFileOpen; false or null on handles of AVIFileCreate)

// *count = the stream's number of samples. False for a stream the file lacks.
bool AVIGetSampleCount(CAVIFile* file, int stream, int* count);

// Reads sample sampleNumber (from 1) of stream as its stored chunk: the 8-byte
// chunk header (two digits, two letters, little-endian payload size) followed
// by the payload. *size in: the capacity of buffer; out: the bytes delivered.
// A capacity below the whole chunk delivers the 8-byte header alone (*size 8),
// which is how callers read a chunk's type and size; a capacity below 8 gives
// false. *flags (if given) = AVIIF_KEYFRAME for a key frame, else 0; *time (if
// given) = the stored measurement time, -1 when the file has none. False past
// the end, for a chunk that lies outside the file, or a read failure; only a
// read failure leaves a Win32 code (the read's) in GetLastError, the others
// ERROR_SUCCESS.
[[nodiscard]] bool AVIGetSample(CAVIFile* file, int stream, int sampleNumber, void* buffer, int* size,
                                LONG* flags, int64_t* time);

// *time = the measurement time of sample sampleNumber (from 1), -1 when the
// file stores none. False past the end.
bool AVIGetMeasureValue(CAVIFile* file, int stream, int sampleNumber, int64_t* time);

// Copies the 'avih' contents. False when the handle has none.
bool AVIGetMainHeader(CAVIFile* file, MainAVIHeader* header);

// Copies the stream's 'strh' contents. False for a stream the file lacks.
bool AVIGetStrlStreamHeader(CAVIFile* file, int stream, AVIStreamHeader* header);

// The stream's format block, owned by the handle and valid until it closes;
// null for a stream without one. *size = the format's size: for an audio
// stream whose format holds a WAVEFORMATEX, 18, and the block then holds the
// cbSize extra bytes right behind those 18 (zeros where the file has fewer);
// otherwise the size of 'strf'.
[[nodiscard]] const BYTE* AVIGetStrlFormat(CAVIFile* file, int stream, int* size);

// Reads the four numbers of "...@Version:a.b.c.d" in the stream's name; each
// number missing gives 0 (all four 0 without "@Version:"). Null pointers are
// skipped. True when the stream exists and its name carries "@Version:".
bool AVIGetVersionNumber(CAVIFile* file, int stream, int* a, int* b, int* c, int* d);

// ---- Test seams ---------------------------------------------------------------
namespace Testing {
// Largest size of a RIFF of files created from now on (default and upper
// bound 1 GiB); tests use a few MiB to cross RIFF boundaries with little data.
void SetRiffSizeLimit(uint64_t bytes);
// Files created from now on fail every write that would make them longer than
// bytes with error (as a full disk does); bytes UINT64_MAX switches it off.
void SetWriteLimit(uint64_t bytes, DWORD error);
// Files created from now on buffer their writes in bytes (at least 64 KiB, at
// most the default: 4 MiB for an AVI file, 1 MiB for a ring-buffer file); 0
// restores the defaults. Cheap to allocate for every file, and small samples
// then reach the paths where a buffer fills.
void SetWriteBufferSize(size_t bytes);
}  // namespace Testing

}  // namespace ClipStore
