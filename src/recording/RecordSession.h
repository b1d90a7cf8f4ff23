// RecordSession: the recording of one output file, from its first sample
// to its save. Its segments, split buffer and save arrive with the engine.
#pragma once

#include <string>

class IFileWriterServices;

class RecordSession {
public:
    RecordSession(IFileWriterServices* services, std::string path);
    ~RecordSession();
    RecordSession(const RecordSession&) = delete;
    RecordSession& operator=(const RecordSession&) = delete;

    const std::string& Path() const { return path_; }

private:
    IFileWriterServices* services_;  // not owned; the filter outlives every recording
    std::string path_;
};
