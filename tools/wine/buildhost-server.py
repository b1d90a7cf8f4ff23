#!/usr/bin/env python3
"""Runs the suite's Linux tools on the build machine for test programs under Wine.

Windows programs under Wine cannot wait for a Linux process, so the tests'
calls to FFmpeg and the like come here over a local TCP connection: the
client sends the token, a newline and the command; the server answers with
the exit status, a newline and the command's output.

Only the tools the suite needs run: every simple command of the command line
(between pipes, ';', '&&' and '||') must start with one of ALLOWED or with
one of the build's Windows programs, which runs under Wine in the same
prefix. Substitutions ($, backquotes), subshells and line breaks (the shell
takes them as ';') are refused, and so are environment assignments other
than GStreamer's debug settings and FFmpeg's own. sed runs only as
`sed -n LINESp`: its scripts can run commands and write files.

The token comes in the environment (ZFW_BUILDHOST_TOKEN), which only this
user can read, never on the command line. Started and stopped by
tools/wine/with-prefix.sh; `buildhost-server.py --check COMMAND` tells
whether a command would run.
"""
import hmac
import os
import re
import shlex
import socketserver
import subprocess
import sys

ALLOWED = {
    "ffmpeg", "ffprobe", "mediainfo", "gst-launch-1.0", "gst-discoverer-1.0", "gst-inspect-1.0",
    "cat", "grep", "head", "tail", "sed", "wc", "uniq", "cut", "tr",
    "test", "[", "true", "false", "exit", "printf", "echo",
}
WRAPPERS = {"timeout"}  # their options, then the command they run
SEPARATORS = {"|", ";", "&&", "||", "&", "|&"}
# GST_PLUGIN_PATH and the like would load any library.
ASSIGNMENT = re.compile(r"^(GST_DEBUG[A-Z0-9_]*|AV_LOG_FORCE_[A-Z]*)=")
SED_SCRIPT = re.compile(r"^[0-9]+(,[0-9$]+)?p$")
REDIRECTION = re.compile(r"^[<>&]+$")


def substitutes(command):
    """True when the shell would expand something outside single quotes."""
    quote = None
    escaped = False
    for ch in command:
        if quote == "'":
            quote = None if ch == "'" else quote
            continue
        if escaped:
            escaped = False
            continue
        if ch == "\\":
            escaped = True
        elif ch in "$`":
            return True
        elif ch == '"':
            quote = None if quote == '"' else '"'
        elif ch == "'" and quote is None:
            quote = "'"
    return False


def refusal(command, windows_root):
    """Why the command may not run, or None."""
    if substitutes(command):
        return "substitutions are not run"
    if "\n" in command or "\r" in command:
        return "line breaks are not run"
    lexer = shlex.shlex(command, posix=True, punctuation_chars=";&|<>()")
    lexer.whitespace_split = True
    try:
        tokens = list(lexer)
    except ValueError as error:
        return str(error)
    expect = True  # the next word names a command
    skip = False  # the next word is a redirection's target
    sed = None  # within sed's words: None, "options" or "files"
    for token in tokens:
        if skip:
            skip = False
            continue
        if token in SEPARATORS:
            if sed == "options":
                return "sed runs only as sed -n LINESp"
            expect = True
            sed = None
            continue
        if token in ("(", ")") or "(" in token or ")" in token:
            return "subshells are not run"
        if REDIRECTION.match(token):
            # '2>&1' leaves '1' behind, a file redirection its path
            skip = True
            continue
        if sed == "options":
            if token == "-n":
                continue
            if not SED_SCRIPT.match(token):
                return "sed runs only as sed -n LINESp"
            sed = "files"
            continue
        if not expect:
            continue
        if ASSIGNMENT.match(token):
            continue
        if token in WRAPPERS:
            expect = "wrapped"
            continue
        if expect == "wrapped" and (token.startswith("-") or re.match(r"^[0-9.]+[smhd]?$", token)):
            continue
        if token == "command":
            expect = "lookup"
            continue
        if expect == "lookup":
            if token != "-v":
                return "command is only used as command -v"
            expect = False
            continue
        if token in ALLOWED or windows_program(token, windows_root):
            expect = False
            sed = "options" if token == "sed" else None
            continue
        return "%s is not one of the suite's tools" % token
    if sed == "options":
        return "sed runs only as sed -n LINESp"
    return None


def windows_program(path, windows_root):
    """True for one of the build's Windows programs (a .exe below the root)."""
    if not windows_root or not path.lower().endswith(".exe") or not os.path.isfile(path):
        return False
    real = os.path.realpath(path)
    return os.path.commonpath([real, windows_root]) == windows_root


def with_wine(command, windows_root):
    """The command, with a leading Windows program started through the Wine loader."""
    wine = os.environ.get("ZFW_BUILDHOST_WINE")
    try:
        first = shlex.split(command)[0]
    except (ValueError, IndexError):
        return command
    if wine and windows_program(first, windows_root):
        return shlex.quote(wine) + " " + command
    return command


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        token = self.rfile.readline().rstrip(b"\n")
        if not hmac.compare_digest(token, self.server.token):
            return
        command = self.rfile.read().decode("utf-8", "replace")
        why = refusal(command, self.server.windows_root)
        if why is not None:
            self.wfile.write(b"126\nbuild host: refused (%s): %s\n" % (why.encode(), command.encode()))
            return
        result = subprocess.run(["sh", "-c", with_wine(command, self.server.windows_root)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        status = result.returncode if result.returncode >= 0 else 128 - result.returncode
        self.wfile.write(b"%d\n" % status + result.stdout)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    windows_root = os.path.realpath(os.environ.get("ZFW_BUILDHOST_ROOT", os.getcwd()))
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        why = refusal(sys.argv[2], windows_root)
        print("runs" if why is None else "refused: " + why)
        return 0 if why is None else 1
    port_file = sys.argv[1]
    token = os.environ.pop("ZFW_BUILDHOST_TOKEN", "")
    if len(token) < 16:
        print("buildhost-server: no token in ZFW_BUILDHOST_TOKEN", file=sys.stderr)
        return 2
    with Server(("127.0.0.1", 0), Handler) as server:
        server.token = token.encode()
        server.windows_root = windows_root
        with open(port_file + ".new", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.rename(port_file + ".new", port_file)
        server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
