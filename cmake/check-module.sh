#!/usr/bin/env bash
# Checks the built Windows module: a PE32+ DLL exporting exactly
# DllGetClassObject and DllCanUnloadNow, with the project's version as its
# file version.
# Usage: check-module.sh <module> <expected version a.b.c.d>
set -euo pipefail
module=$1
want=$2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
windres=${WINDRES:-x86_64-w64-mingw32-windres}
fail() { echo "check-module: $module: $*" >&2; exit 1; }

[ -f "$module" ] || fail "missing"
headers=$("$objdump" -p "$module") || fail "not readable by $objdump"
grep -q '^Magic[[:space:]]*020b' <<<"$headers" || fail "not PE32+"
grep -q 'DLL$' <<<"$(grep '^Characteristics' -A12 <<<"$headers")" || fail "not a DLL"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
[ "$exports" = "DllCanUnloadNow DllGetClassObject " ] || fail "exports are '$exports'"

resources=$("$windres" -i "$module" -O rc 2>/dev/null) || fail "no resources"
fileversion=$(sed -n 's/^[[:space:]]*FILEVERSION[[:space:]]*//p' <<<"$resources" | tr -d ' \r')
[ "$fileversion" = "${want//./,}" ] || fail "file version is '$fileversion', want $want"
grep -q "VALUE \"FileVersion\", \"$want\"" <<<"$resources" || fail "FileVersion string is not $want"

# The runtime is linked in: only system DLLs are imported.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
for dll in $imports; do
  case $dll in
    libstdc++*|libgcc*|libwinpthread*) fail "imports $dll: the runtime must be linked statically" ;;
  esac
done
echo "check-module: $module: PE32+ DLL, exports $exports, version $want, imports $(tr '\n' ' ' <<<"$imports")"
