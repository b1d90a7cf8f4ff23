// GStreamer as a reader of the files the recorder writes: the problems a
// gst-launch-1.0 pipeline reports, noise of every file left out.
#pragma once

#include <sstream>
#include <string>

#include "interop/interop_util.h"

namespace Interop {

// Lines GStreamer prints for every file, FFmpeg's own AVIs alike, matched
// exactly as the end of the debug line (after time, thread, level, category
// and source line, which vary):
inline const char* const kGstreamerNoise[] = {
    // gst-launch-1.0's filesrc, for any file and for /dev/null too.
    "gst_base_src_start_complete:<filesrc0> pad not activated yet",
    // avidemux gives Annex B H.264 (fourcc H264, no extradata) caps without a
    // stream-format, as it does for FFmpeg's own AVIs; h264parse says so at
    // ERROR level and then reads it as byte-stream.
    "gst_h264_parse_set_caps: video/x-h264 caps without codec_data or stream-format",
    // The same for length-prefixed H.264 (fourcc AVC1 with its decoder
    // configuration), as for FFmpeg's own AVIs.
    "gst_h264_parse_set_caps: video/x-h264 caps with codec_data but no stream-format=avc",
    // The H.265 decoder's caps name no colour matrix, for FFmpeg's own AVIs alike.
    "validate_colorimetry: Need to specify a color matrix when using YUV format (I420)",
    "gst_video_info_from_caps: invalid colorimetry, using default",
};

// The WARN, ERROR and CRITICAL lines of a gst-launch-1.0 run, noise removed,
// and its exit code when it is not 0. A hung pipeline is ended after 300 s so
// that it fails here rather than stalling the suite. With log, the run is
// verbose (every sink's last message) and its whole output goes there.
inline std::string GstProblems(const std::string& pipeline, std::string* log = nullptr) {
    // The first GStreamer run on a machine scans its plugins and warns about
    // each it cannot load; that scan is done here once, quietly, so that the
    // checked run reads a registry already built.
    static const bool registryBuilt = Run("gst-inspect-1.0 >/dev/null 2>&1").status == 0;
    (void)registryBuilt;
    const Result r = Run("GST_DEBUG='*:2' GST_DEBUG_NO_COLOR=1 timeout -k 10 300 gst-launch-1.0 " +
                         std::string(log != nullptr ? "-v " : "-q ") + pipeline + " 2>&1");
    if (log != nullptr) {
        *log = r.out;
    }
    std::stringstream in(r.out), out;
    std::string line;
    while (std::getline(in, line)) {
        const bool problem = line.find(" WARN ") != std::string::npos ||
                             line.find(" ERROR ") != std::string::npos ||
                             line.find("CRITICAL") != std::string::npos || line.rfind("ERROR:", 0) == 0 ||
                             line.rfind("WARNING:", 0) == 0 || line.rfind("Missing element", 0) == 0;
        bool noise = false;
        for (const std::string n : kGstreamerNoise) {
            noise =
                noise || (line.size() >= n.size() && line.compare(line.size() - n.size(), n.size(), n) == 0);
        }
        if (problem && !noise) {
            out << line << '\n';
        }
    }
    if (r.status != 0) {
        out << "exit code " << r.status << '\n';
    }
    return out.str();
}

}  // namespace Interop
