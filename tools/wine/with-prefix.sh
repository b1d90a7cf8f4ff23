#!/usr/bin/env bash
# Runs a command with a fresh Wine prefix in a temporary folder, then shuts
# that prefix's wineserver down and removes the folder.
set -euo pipefail
wine=${ZFW_WINE:-/usr/lib/wine/wine64}
wineserver=${ZFW_WINESERVER:-$(dirname "$wine")/wineserver}
[ -x "$wine" ] || { echo "wine64 loader not found at $wine (package wine64)" >&2; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/zfw-wine.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$prefix "$wineserver" -w 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko prompts; the tests need neither.
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1 || true
# A crashing test ends with its exception code instead of waiting in a debugger.
"$wine" reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
  >/dev/null 2>&1 || true
# One server for the whole run rather than one per test program.
"$wineserver" -p >/dev/null 2>&1 || true

# Tests reach FFmpeg and the other Linux tools through the build host server.
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The token goes over in the environment, which only this user can read.
ZFW_BUILDHOST_TOKEN=$token ZFW_BUILDHOST_WINE=$wine ZFW_BUILDHOST_ROOT=$PWD \
  python3 "$(dirname "$0")/buildhost-server.py" "$prefix/buildhost.port" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$prefix/buildhost.port" ] && break
  sleep 0.05
done
[ -s "$prefix/buildhost.port" ] || { echo "build host server did not start" >&2; exit 1; }
export ZFW_BUILDHOST="127.0.0.1:$(cat "$prefix/buildhost.port")" ZFW_BUILDHOST_TOKEN=$token
status=0
"$@" || status=$?
exit $status
