// Shared by the host kit's tests: the recorder made in-process as the
// module's class factory makes it, scratch paths, and FFmpeg's view of a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "HostKit.h"
#include "buildhost/BuildHost.h"
#include "filter/ZFileWriterFilter.h"
#include "module/ZFileWriterApp.h"

namespace HostKitSupport {

// The recorder's IUnknown, and its filter for the buffer count.
struct InProcessRecorder {
    HostKit::ComPtr<IUnknown> unknown;
    ZFileWriterFilter* filter = nullptr;  // owned by the object behind unknown
};

inline InProcessRecorder MakeRecorder() {
    InProcessRecorder recorder;
    HRESULT hr = S_OK;
    CUnknown* object = CreateFileWriterApp(nullptr, &hr);
    if (object == nullptr || FAILED(hr)) {
        return recorder;
    }
    auto* app = static_cast<ZFileWriterApp*>(object);
    void* unknown = nullptr;
    if (SUCCEEDED(app->NonDelegatingQueryInterface(IID_IUnknown, &unknown))) {
        recorder.unknown = HostKit::ComPtr<IUnknown>(static_cast<IUnknown*>(unknown));
        recorder.filter = app->Filter();
    }
    return recorder;
}

// A fresh scratch folder for one test.
inline std::string ScratchDir(const std::string& name) {
    const char* root = std::getenv("ZFW_TEST_TMP");
    std::filesystem::path dir = std::filesystem::path(root != nullptr ? root : "testtmp") / "hostkit" / name;
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    std::filesystem::create_directories(dir, error);
    return dir.string();
}

inline std::string Quote(const std::string& path) {
    return "'" + BuildHost::HostPath(path) + "'";
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// ffprobe's packets of a file, per stream: "size,K" or "size,_".
inline std::vector<std::vector<std::string>> ProbePackets(const std::string& path) {
    std::string out;
    std::vector<std::vector<std::string>> streams;
    if (BuildHost::Run(
            "ffprobe -v error -show_entries packet=stream_index,size,flags -of csv=p=0 " + Quote(path),
            &out) != 0) {
        return streams;
    }
    for (const std::string& line : Lines(out)) {
        std::istringstream fields(line);
        std::string index, size, flags;
        std::getline(fields, index, ',');
        std::getline(fields, size, ',');
        std::getline(fields, flags, ',');
        const auto stream = static_cast<size_t>(std::stoi(index));
        if (streams.size() <= stream) {
            streams.resize(stream + 1);
        }
        streams[stream].push_back(size + "," + (flags.find('K') != std::string::npos ? "K" : "_"));
    }
    return streams;
}

// The source's chunks in the same form, per chunk number.
inline std::vector<std::vector<std::string>> SourcePackets(const HostKit::Source& source) {
    std::vector<std::vector<std::string>> streams;
    for (const HostKit::SourceChunk& chunk : source.Chunks()) {
        if (chunk.raw) {
            continue;
        }
        const auto stream = static_cast<size_t>(chunk.stream);
        if (streams.size() <= stream) {
            streams.resize(stream + 1);
        }
        streams[stream].push_back(std::to_string(chunk.size) + "," + (chunk.key ? "K" : "_"));
    }
    return streams;
}

}  // namespace HostKitSupport
