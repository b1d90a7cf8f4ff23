/*
 * Finds the INI file beside the host executable and reads the trace switches from it. DebugIniPath
 * yields an empty string on failure, which ReadDebugSwitches turns into all switches off.
 */
#include "filter/DebugSwitches.h"

#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/win32.h"

std::string DebugIniPath() {
    // The host executable may lie in a folder of any depth and script.
    std::vector<char> exePath(32768);
    const DWORD length = GetModuleFileNameA(nullptr, exePath.data(), static_cast<DWORD>(exePath.size()));
    // A path too long for the buffer is cut off and reported with the full buffer size, so that
    // length counts as failure too.
    if (length == 0 || length >= exePath.size()) {
        return {};
    }
    const Platform::PathPieces pieces = Platform::SplitPathPieces(std::string_view(exePath.data(), length));
    return pieces.drive + pieces.dir + "MOVIEDEBUG.INI";
}

DebugSwitches ReadDebugSwitches(const std::string& iniPath) {
    DebugSwitches switches;
    if (iniPath.empty()) {
        return switches;
    }
    const char* section = "FILEWRITERTRACE";
    switches.structureLog = GetPrivateProfileIntA(section, "AVI_STRUCTURE_LOGFILE", 0, iniPath.c_str()) != 0;
    switches.cutTrace = GetPrivateProfileIntA(section, "AVI_CUT_LOGFILE", 0, iniPath.c_str()) != 0;
    switches.recordTrace = GetPrivateProfileIntA(section, "AVI_RECORD_LOGFILE", 0, iniPath.c_str()) != 0;
    return switches;
}
