#include "filter/DebugSwitches.h"

#include "platform/win32.h"

std::string DebugIniPath() {
    char exePath[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, exePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return {};
    }
    char drive[_MAX_DRIVE] = {};
    char dir[_MAX_DIR] = {};
    char fname[_MAX_FNAME] = {};
    char ext[_MAX_EXT] = {};
    if (_splitpath_s(exePath, drive, sizeof drive, dir, sizeof dir, fname, sizeof fname, ext, sizeof ext) !=
        0) {
        return {};
    }
    char iniPath[MAX_PATH] = {};
    if (_makepath_s(iniPath, sizeof iniPath, drive, dir, "MOVIEDEBUG", ".INI") != 0) {
        return {};
    }
    return iniPath;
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
