// Pieces the zfw commands share: JSON text, the recorder's status codes by
// name and meaning, notifications with repeats collapsed, and the module file
// with its version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com.h"

// text as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);
// ZFileWriterFilter.ax beside the zfw executable.
std::string ModuleBesideTool();
// The version text the module file carries (ZFW_VERSION_TEXT); empty when the
// file cannot be read or carries none.
std::string ModuleVersion(const std::string& modulePath);

// The recorder's error texts as one line: entries joined by "; ", line
// breaks and repeated "File Writer: " prefixes dropped, each entry once.
std::string OneLine(const std::vector<std::string>& texts);

// "FW_S_POSTTRIGGER_ELAPSED", "S_OK", ... or "0x%08X" for codes of others.
std::string StatusName(HRESULT code);
// What the code means to a host: "post-trigger period elapsed".
std::string StatusMeaning(HRESULT code);

// One notification, or several equal ones in a row.
struct NotificationGroup {
    int32_t kind = 0;  // 0 status, 1 error text
    HRESULT code = 0;
    std::string text;
    int64_t count = 0;
};
// Equal notifications (kind, code and text) collapsed, in the order of their
// first arrival; a notification that stands for several (`repeats`) counts them.
template <typename Notification>
std::vector<NotificationGroup> CollapseNotifications(const std::vector<Notification>& all) {
    std::vector<NotificationGroup> groups;
    for (const Notification& n : all) {
        int64_t repeats = 1;
        if constexpr (requires { n.repeats; }) {
            repeats = n.repeats;
        }
        bool found = false;
        for (NotificationGroup& g : groups) {
            if (g.kind == n.kind && g.code == n.code && g.text == n.text) {
                g.count += repeats;
                found = true;
                break;
            }
        }
        if (!found) {
            groups.push_back({static_cast<int32_t>(n.kind), n.code, n.text, repeats});
        }
    }
    return groups;
}
// "status: post-trigger period elapsed (FW_S_POSTTRIGGER_ELAPSED), 2 times".
std::string NotificationLine(const NotificationGroup& group);
// The groups as a JSON array.
std::string NotificationsJson(const std::vector<NotificationGroup>& groups);

// The start of every command's JSON object: command, ok, error and status
// ("ok", "failed", "usage", "nothing_recorded"); the command's own members
// follow after a comma, then "}".
std::string JsonHead(const std::string& command, const std::string& error, const std::string& status);
