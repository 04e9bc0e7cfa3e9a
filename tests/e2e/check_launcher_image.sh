#!/usr/bin/env bash
# Checks a finished launcher the way a Windows loader sees it: PE32+ for x86-64, GUI subsystem, and no
# imports beyond what every Windows system has (no MinGW runtime DLLs to ship beside it).
set -euo pipefail
exe=${1:?usage: check_launcher_image.sh LAUNCHER.exe}
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
fail() { echo "check_launcher_image: $exe: $*" >&2; exit 1; }
grep -q 'file format pei-x86-64' <<<"$headers" || fail "not an x86-64 PE image"
grep -Eq '^Magic[[:space:]]+020b' <<<"$headers" || fail "not PE32+"
grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$headers" || fail "not the GUI subsystem"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
for dll in $imports; do
  case "$dll" in
    kernel32.dll|msvcrt.dll|shell32.dll) ;;
    *) fail "imports $dll" ;;
  esac
done
echo "$exe: PE32+ x86-64, GUI subsystem, imports: $(echo $imports)"
