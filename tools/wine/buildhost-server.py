#!/usr/bin/env python3
"""Runs shell commands on the build machine for test programs under Wine.

Windows programs under Wine cannot wait for a Linux process, so the tests'
calls to FFmpeg and the like come here over a local TCP connection: the
client sends the token, a newline and the command; the server runs it with
sh -c and answers with the exit status, a newline and the command's output.
A command that starts with one of the build's Windows programs runs that
program under Wine, in the same prefix.
Started and stopped by tools/wine/with-prefix.sh.
"""
import os
import shlex
import socketserver
import subprocess
import sys


def windows_program(command):
    """The command, with a leading Windows program (one of the build's .exe
    files, named by its Linux path) started through the Wine loader."""
    wine = os.environ.get("ZFW_BUILDHOST_WINE")
    try:
        first = shlex.split(command)[0]
    except (ValueError, IndexError):
        return command
    if wine and first.lower().endswith(".exe") and os.path.isfile(first):
        return shlex.quote(wine) + " " + command
    return command


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        token = self.rfile.readline().decode("utf-8", "replace").rstrip("\n")
        if token != self.server.token:
            return
        command = self.rfile.read().decode("utf-8", "replace")
        result = subprocess.run(["sh", "-c", windows_program(command)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        status = result.returncode if result.returncode >= 0 else 128 - result.returncode
        self.wfile.write(b"%d\n" % status + result.stdout)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, token = sys.argv[1], sys.argv[2]
    with Server(("127.0.0.1", 0), Handler) as server:
        server.token = token
        with open(port_file + ".new", "w") as f:
            f.write("%d\n" % server.server_address[1])
        import os
        os.rename(port_file + ".new", port_file)
        server.serve_forever()


if __name__ == "__main__":
    main()
