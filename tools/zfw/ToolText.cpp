/*
 * Turns status codes, notifications and error texts into the lines and JSON the commands print,
 * and finds the recorder's module file and its version. StatusName and StatusMeaning search one
 * table and fall back to the hex code; NotificationLine and NotificationsJson build on them. Free
 * text goes into JSON through JsonString. JsonHead leaves its object open for the caller to
 * finish. Nothing is kept between calls but constants.
 */
#include "ToolText.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "host_interface/IZFileWriterFilter.h"
#include "platform/win32.h"

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters.
    // They are copied as they are, so the result is UTF-8 only if text was.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string ModuleBesideTool() {
    char path[1024] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result equal to the buffer size means the path was cut short, and 0 means the call failed.
    // Either leaves exe empty, and the bare module name is returned without a folder.
    std::string exe(path, n < sizeof path ? n : 0);
    const size_t slash = exe.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "ZFileWriterFilter.ax";
}

std::string ModuleVersion(const std::string& modulePath) {
    std::ifstream file(modulePath, std::ios::binary);
    if (!file) {
        return {};
    }
    // The file is searched as plain bytes, so the version can be told without loading the module.
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    static constexpr char kMark[] = "ZFileWriterFilter.ax version ";
    const size_t at = image.find(kMark);
    if (at == std::string::npos) {
        return {};
    }
    std::string version;
    // sizeof counts the mark's closing null, hence the - 1. Copying stops at the first byte that
    // is neither digit nor dot, or after 32 characters.
    for (size_t i = at + sizeof kMark - 1; i < image.size() && version.size() < 32; ++i) {
        const char c = image[i];
        if ((c < '0' || c > '9') && c != '.') {
            break;
        }
        version += c;
    }
    return version;
}

namespace {

struct StatusEntry {
    HRESULT code;
    const char* name;
    const char* meaning;
};

// Searched from the top by both lookups; a code not listed here is shown in hex. An entry added
// here serves the text and the JSON alike.
constexpr StatusEntry kStatus[] = {
    {S_OK, "S_OK", "done"},
    {S_FALSE, "S_FALSE", "nothing to do"},
    {E_FAIL, "E_FAIL", "refused or failed"},
    {E_POINTER, "E_POINTER", "a null pointer"},
    {E_NOINTERFACE, "E_NOINTERFACE", "no such interface"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "out of memory"},
    {FW_E_SAVE_RUNNING, "FW_E_SAVE_RUNNING", "refused: a save is running"},
    {FW_S_POSTTRIGGER_STARTED, "FW_S_POSTTRIGGER_STARTED", "post-trigger period started"},
    {FW_S_TRIGGER_RELEASED, "FW_S_TRIGGER_RELEASED", "trigger released, others still active"},
    {FW_S_FIRST_TRIGGER, "FW_S_FIRST_TRIGGER", "first trigger of the recording"},
    {FW_S_POSTTRIGGER_ELAPSED, "FW_S_POSTTRIGGER_ELAPSED", "post-trigger period elapsed"},
    {FW_S_SIZE_LIMIT_REACHED, "FW_S_SIZE_LIMIT_REACHED", "size limit reached"},
};

std::string Hex(HRESULT code) {
    char text[16];
    // HRESULT is signed and %X wants unsigned: E_FAIL is negative but prints as 0x80004005.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

std::string StatusName(HRESULT code) {
    for (const StatusEntry& e : kStatus) {
        if (e.code == code) {
            return e.name;
        }
    }
    return Hex(code);
}

std::string StatusMeaning(HRESULT code) {
    for (const StatusEntry& e : kStatus) {
        if (e.code == code) {
            return e.meaning;
        }
    }
    // FAILED tests the sign bit, so even an unlisted code is told apart as an error or a status.
    return FAILED(code) ? "error " + Hex(code) : "status " + Hex(code);
}

std::string NotificationLine(const NotificationGroup& group) {
    // Kind 1 brings its own text and its code is not shown; other kinds are described by their
    // code.
    std::string line = group.kind == 1
                           ? "error: " + group.text
                           : "status: " + StatusMeaning(group.code) + " (" + StatusName(group.code) + ")";
    if (group.count > 1) {
        line += ", " + std::to_string(group.count) + " times";
    }
    return line;
}

std::string NotificationsJson(const std::vector<NotificationGroup>& groups) {
    std::string out = "[";
    for (size_t i = 0; i < groups.size(); ++i) {
        const NotificationGroup& g = groups[i];
        // Error groups keep name and meaning as empty strings, so that each element has the same
        // members whatever its kind.
        out += (i == 0 ? "" : ", ") + std::string("{\"kind\": ") +
               (g.kind == 1 ? "\"error\"" : "\"status\"") + ", \"code\": \"" + Hex(g.code) +
               "\", \"name\": " + JsonString(g.kind == 1 ? "" : StatusName(g.code)) +
               ", \"meaning\": " + JsonString(g.kind == 1 ? "" : StatusMeaning(g.code)) +
               ", \"text\": " + JsonString(g.text) + ", \"count\": " + std::to_string(g.count) + "}";
    }
    return out + "]";
}

std::string JsonHead(const std::string& command, const std::string& error, const std::string& status) {
    // ok follows status alone, not error. The closing brace is left out: the caller adds its
    // members, if it has any, and then the brace.
    return "{\"command\": " + JsonString(command) + ", \"ok\": " + (status == "ok" ? "true" : "false") +
           ", \"error\": " + (error.empty() ? std::string("null") : JsonString(error)) +
           ", \"status\": " + JsonString(status);
}

// Flattens each text, splits it at "; " and keeps an entry at its first appearance, across all
// texts. One prefix stays, so "File Writer: disk full" and "disk full" count as two entries.
std::string OneLine(const std::vector<std::string>& texts) {
    static const std::string kPrefix = "File Writer: ";
    std::vector<std::string> entries;
    for (const std::string& text : texts) {
        std::string flat;
        for (char c : text) {
            // A CR LF pair becomes two spaces; at the end of an entry the trimming below removes
            // them.
            flat += c == '\n' || c == '\r' ? ' ' : c;
        }
        size_t pos = 0;
        // When no separator is left, end is the text's size, and end + 2 then ends the loop. An
        // empty piece, as after a closing "; ", is dropped further down.
        while (pos <= flat.size()) {
            const size_t end = std::min(flat.find("; ", pos), flat.size());
            std::string entry = flat.substr(pos, end - pos);
            // Takes off one prefix at a time while two stand in front, so three in a row shrink to
            // one.
            while (entry.rfind(kPrefix + kPrefix, 0) == 0) {
                entry.erase(0, kPrefix.size());
            }
            while (!entry.empty() && entry.back() == ' ') {
                entry.pop_back();
            }
            if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end()) {
                entries.push_back(entry);
            }
            pos = end + 2;
        }
    }
    std::string line;
    for (const std::string& entry : entries) {
        line += (line.empty() ? "" : "; ") + entry;
    }
    return line;
}
