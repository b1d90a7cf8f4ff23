// The parts of path handling that are rules about names alone, the same on
// both builds.
#include <array>
#include <cctype>

#include "platform/paths.h"

namespace Platform {
namespace {

// Splits and classifies paths by their characters alone, without asking the file system.
// SplitPathPieces cuts a path into drive, folder, name and extension. IsReservedDeviceName takes
// the last part from LastPart and compares what precedes its first dot or colon with the device
// names, while IsDeviceNamespacePath looks only at the prefix. Both kinds of slash count as
// separators throughout.
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is defined for unsigned char values and EOF; a UTF-8 byte above 0x7F could be a
        // negative char without the cast.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view LastPart(std::string_view path) {
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            start = i + 1;
        }
    }
    std::string_view part = path.substr(start);
    // A drive can be left in the part only if no separator was found; otherwise it was cut off
    // with the folders.
    if (start == 0 && part.size() >= 2 && part[1] == ':') {
        part.remove_prefix(2);  // "C:nul"
    }
    return part;
}

}  // namespace

PathPieces SplitPathPieces(std::string_view path) {
    PathPieces pieces;
    if (path.size() >= 2 && path[1] == ':') {
        pieces.drive = std::string(path.substr(0, 2));
        path.remove_prefix(2);
    }
    size_t nameStart = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (IsSeparator(path[i])) {
            nameStart = i + 1;
        }
    }
    pieces.dir = std::string(path.substr(0, nameStart));
    const std::string_view name = path.substr(nameStart);
    // Searched in the name alone, so a dot in a folder does not start an extension:
    // "C:\a.b\c.tar.gz" gives "C:", "\a.b\", "c.tar" and ".gz". A name such as ".cfg" is all
    // extension. Joined in order, the four pieces give the path back.
    const size_t dot = name.rfind('.');
    pieces.name = std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
    pieces.ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
    return pieces;
}

bool IsReservedDeviceName(std::string_view path) {
    std::string_view base = LastPart(path);
    // The device is the part before the first dot or stream colon; blanks
    // before them are ignored ("NUL .txt").
    const size_t stop = base.find_first_of(".:");
    if (stop != std::string_view::npos) {
        base = base.substr(0, stop);
    }
    while (!base.empty() && base.back() == ' ') {
        base.remove_suffix(1);
    }
    static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view name : kNames) {
        if (EqualsIgnoringAsciiCase(base, name)) {
            return true;
        }
    }
    if (!StartsWithIgnoringAsciiCase(base, "COM") && !StartsWithIgnoringAsciiCase(base, "LPT")) {
        return false;
    }
    // The prefix test above guarantees three characters, so substr cannot throw. "COM" alone
    // leaves an empty number and "COM10" two digits; neither is reserved.
    const std::string_view number = base.substr(3);
    if (number.size() == 1) {
        return number[0] >= '0' && number[0] <= '9';
    }
    // Superscript one, two and three in UTF-8: U+00B9, U+00B2, U+00B3.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool IsDeviceNamespacePath(std::string_view path) {
    if (path.size() < 4 || !IsSeparator(path[0]) || !IsSeparator(path[1]) ||
        (path[2] != '.' && path[2] != '?') || !IsSeparator(path[3])) {
        return false;
    }
    const std::string_view rest = path.substr(4);
    // The separator after the colon is required: "\\.\C:\x" is a file on a drive, but "\\.\C:"
    // stays in the device namespace.
    const bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
                       rest[1] == ':' && IsSeparator(rest[2]);
    if (drive) {
        return false;
    }
    // These two forms count as disk paths only after "\\?\"; the same text after "\\.\" is
    // reported as a device path.
    if (path[2] == '?' &&
        ((StartsWithIgnoringAsciiCase(rest, "UNC") && rest.size() > 3 && IsSeparator(rest[3])) ||
         StartsWithIgnoringAsciiCase(rest, "Volume{"))) {
        return false;
    }
    return true;
}

}  // namespace Platform
