#!/usr/bin/env bash
# Packs the example application with the host tool and runs it under Wine, showing its output and the
# exit status that the launcher passes through. Called by `./dev demo BUILD_DIR` after the build, with
# WINEPREFIX exported and a Wine server running.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: examples/demo.sh BUILD_DIR}
tool=${KORVAL_TOOL:-$build/bin/korval-onefile}
[ -x "$tool" ] || tool=$root/build/bin/korval-onefile
app=$build/target/examples/hello-app
runner=$build/target/bin/korval-run.exe
out=$build/demo

step() { printf '\n==> %s\n' "$*"; }

[ -x "$tool" ] || { echo "demo: no host tool at $tool; run ./dev build" >&2; exit 2; }
[ -f "$app/hello.dll" ] || { echo "demo: no example application in $app; run ./dev build" >&2; exit 2; }
mkdir -p "$out"

step "korval-onefile pack $app --entry hello.dll -o $out/hello.exe"
"$tool" pack "$app" --entry hello.dll -o "$out/hello.exe" --product "Hello Demo" --version 1.0.0.0

step "korval-onefile list $out/hello.exe"
"$tool" list "$out/hello.exe"

# Wine hands only the low 8 bits of an exit status to Linux; the Windows-side runner reports all 32.
run() {
  if [ -f "$runner" ]; then
    wine "$runner" "$out/hello.exe" "$@"
  else
    wine "$out/hello.exe" "$@"
  fi
}

for exit_status in 7 0xC0000005; do
  step "wine hello.exe first \"with a blank\" --exit $exit_status"
  set +e
  (cd "$out" && run first "with a blank" --exit "$exit_status")
  status=$?
  set -e
  if [ -f "$runner" ]; then
    echo "(Linux sees the low 8 bits: $status)"
  else
    echo "exit status: $status (low 8 bits; all 32 with korval-run.exe, which ./dev build makes)"
  fi
done
