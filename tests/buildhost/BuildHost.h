// Runs a shell command on the build machine, as std::system does, from both
// builds: directly on Linux, and from the Windows build under Wine through
// the server that tools/wine/with-prefix.sh starts (a Windows program under
// Wine cannot wait for a Linux process). Tests check the files they write
// with FFmpeg this way.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/wait.h>
#endif

namespace BuildHost {

// The build machine's name for a path as the test program sees it: under
// Wine the Linux file system is drive Z:, with either separator.
inline std::string HostPath(const std::string& path) {
#ifdef _WIN32
    std::string result = path;
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (result.size() >= 3 && (result[0] == 'Z' || result[0] == 'z') && result[1] == ':' &&
        result[2] == '/') {
        result.erase(0, 2);
    }
    return result;
#else
    return path;
#endif
}

#ifdef _WIN32
namespace Detail {

inline bool SendAll(SOCKET s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const int n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Windows paths on drive Z: inside the command become the build machine's:
// a path starts with "Z:" after a quote, a space or '=' and runs to the
// matching quote (or the next space when unquoted); its backslashes become
// slashes. Backslashes elsewhere in the command are left alone.
inline std::string TranslatePaths(const std::string& command) {
    std::string out;
    size_t i = 0;
    while (i < command.size()) {
        const char before = i == 0 ? ' ' : command[i - 1];
        const bool startsPath = (command[i] == 'Z' || command[i] == 'z') && i + 2 < command.size() &&
                                command[i + 1] == ':' && (command[i + 2] == '/' || command[i + 2] == '\\') &&
                                (before == ' ' || before == '\'' || before == '"' || before == '=');
        if (!startsPath) {
            out.push_back(command[i++]);
            continue;
        }
        const bool quoted = before == '\'' || before == '"';
        i += 2;  // drop "Z:", keep the separator
        while (i < command.size() && (quoted ? command[i] != before : command[i] != ' ')) {
            out.push_back(command[i] == '\\' ? '/' : command[i]);
            ++i;
        }
    }
    return out;
}

}  // namespace Detail
#endif

// True when a Windows program runs under Wine, whose system libraries differ
// from Windows' in a few documented details.
inline bool UnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// True when commands can be run: always on Linux; under Wine when the server
// was started for this run.
inline bool Available() {
#ifdef _WIN32
    return std::getenv("ZFW_BUILDHOST") != nullptr && std::getenv("ZFW_BUILDHOST_TOKEN") != nullptr;
#else
    return true;
#endif
}

// Runs the command with sh -c. Its standard output goes to *output when
// given, else to this program's standard output. Returns the exit status (0
// on success), -1 when it could not run.
inline int Run(const std::string& command, std::string* output = nullptr) {
    if (output != nullptr) {
        output->clear();
    }
#ifdef _WIN32
    const char* address = std::getenv("ZFW_BUILDHOST");
    const char* token = std::getenv("ZFW_BUILDHOST_TOKEN");
    if (address == nullptr || token == nullptr) {
        std::fprintf(stderr, "BuildHost: no build host server (run under tools/wine/with-prefix.sh)\n");
        return -1;
    }
    const std::string where(address);
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return -1;
    }
    int status = -1;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<u_short>(std::atoi(where.c_str() + colon + 1)));
    if (s != INVALID_SOCKET && inet_pton(AF_INET, where.substr(0, colon).c_str(), &server.sin_addr) == 1 &&
        connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        Detail::SendAll(s, std::string(token) + "\n" + Detail::TranslatePaths(command)) &&
        shutdown(s, SD_SEND) == 0) {
        std::string reply;
        char buffer[4096];
        for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) {
            reply.append(buffer, static_cast<size_t>(n));
        }
        const size_t newline = reply.find('\n');
        if (newline != std::string::npos) {
            status = std::atoi(reply.substr(0, newline).c_str());
            if (output != nullptr) {
                output->assign(reply, newline + 1);
            } else {
                std::fwrite(reply.data() + newline + 1, 1, reply.size() - newline - 1, stdout);
                std::fflush(stdout);
            }
        }
    }
    if (s != INVALID_SOCKET) {
        closesocket(s);
    }
    WSACleanup();
    return status;
#else
    std::fflush(stdout);
    int result = -1;
    if (output == nullptr) {
        result = std::system(command.c_str());
    } else if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output->append(buffer, n);
        }
        result = pclose(pipe);
    }
    return (result != -1 && WIFEXITED(result)) ? WEXITSTATUS(result) : -1;
#endif
}

}  // namespace BuildHost
