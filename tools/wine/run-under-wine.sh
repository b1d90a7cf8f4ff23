#!/usr/bin/env bash
# Runs one Windows program under Wine; the Windows build's test emulator.
# Uses $WINEPREFIX when set (tools/wine/with-prefix.sh sets up a fresh one for
# a whole run), otherwise a throw-away prefix for this one program.
set -euo pipefail
wine=${ZFW_WINE:-/usr/lib/wine/wine64}
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${WINEPREFIX:-}" ]; then
  exec "$here/with-prefix.sh" "$0" "$@"
fi
export WINEDEBUG=${WINEDEBUG:--all}
# Absolute paths handed to tests through the environment name the Unix file
# system, which Wine maps to drive Z:.
for var in ZFW_TEST_TMP ZFW_MODULE; do
  value=${!var:-}
  if [ "${value:0:1}" = / ]; then
    export "$var=Z:$value"
  fi
done
exec "$wine" "$@"
