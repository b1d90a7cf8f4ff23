// The diagnostic switches of MOVIEDEBUG.INI beside the host executable.
#pragma once

#include <string>

struct DebugSwitches {
    bool structureLog = false;
    bool cutTrace = false;
    bool recordTrace = false;
};

// The INI path: the host executable's drive and folder, "MOVIEDEBUG.INI".
std::string DebugIniPath();
// Section "FILEWRITERTRACE"; a switch is on when its value is not 0. A missing
// file, section or key leaves it off.
DebugSwitches ReadDebugSwitches(const std::string& iniPath);
