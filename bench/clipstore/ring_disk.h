// Disk use and append speed of ClipStore's ring-buffer files.
#pragma once

#include <cstdint>
#include <string>

namespace ClipStore {
class CRBAVIFile;
}

namespace ClipStoreBench {

// Bytes the file occupies on disk (allocated blocks); 0 when it cannot be read.
uint64_t AllocatedBytes(const std::string& path);
// The payload bytes a ring-buffer file retains.
uint64_t RetainedBytes(ClipStore::CRBAVIFile* file);

// Feeds a ring-buffer file in folder with a 10 s period for 600 s of samples
// (25 fps video of 100 KiB frames, a key frame every 25, 48 kHz stereo audio)
// and returns the file's size on disk over the payload bytes it retains at
// the end. Returns a negative value when the file cannot be created or fed.
double RingDiskRatio(const std::string& folder);

// Appends 512 MiB of 1 MiB frames (twice, alternating) to a ring-buffer file that keeps everything
// and writes the same bytes sequentially into a plain file in folder; returns
// the ring-buffer file's throughput as a fraction of the plain writes
// (negative on failure).
double RingWriteRatio(const std::string& folder);

}  // namespace ClipStoreBench
