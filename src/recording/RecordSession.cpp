#include "recording/RecordSession.h"

#include <utility>

RecordSession::RecordSession(IFileWriterServices* services, std::string path)
    : services_(services), path_(std::move(path)) {}

RecordSession::~RecordSession() = default;
