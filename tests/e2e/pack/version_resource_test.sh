#!/usr/bin/env bash
# The version resource that `korval-onefile pack` writes, read back under Wine through version.dll as
# Explorer and installers read it: the defaults an application ships with, and every field given, with
# text that tests the encoding (non-ASCII, a character outside the BMP, a placeholder's name, the
# longest text allowed).
#   version_resource_test.sh TOOL VERSION_INFO.exe APP_DIR WORK_DIR
set -euo pipefail
tool=$1 reader=$2 app=$3 work=$4
fail() { echo "version_resource_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
cd "$work"

expect() {  # expect EXE EXPECTED_LINES
  wine "$reader" "$1" > "$1.info" || fail "cannot read the version resource of $1"
  diff -u <(printf '%s\n' "$2") "$1.info" > "$1.diff" || fail "$1: version resource differs:
$(cat "$1.diff")"
}

# Nothing given: the product is the output's name, the description the product, and no empty
# CompanyName or LegalCopyright.
"$tool" pack "$app" --entry hello.dll -o "Plain App.exe" --level 1 --quiet
expect "Plain App.exe" "FileDescription=Plain App
FileVersion=0.0.0.0
InternalName=Plain App
OriginalFilename=Plain App.exe
ProductName=Plain App
ProductVersion=0.0.0.0
Fixed=0.0.0.0"

longest=$(printf 'd%.0s' $(seq 4094))😀   # 4096 UTF-16 units: the most a text may hold
"$tool" pack "$app" --entry hello.dll -o full.exe --level 1 --quiet --product "Hello ☃" --version 1.2 \
  --company "Zoë & Co. @KORVAL_VERSION@" --copyright "© 2025 Zoë; all rights reserved" --description "$longest"
expect full.exe "CompanyName=Zoë & Co. @KORVAL_VERSION@
FileDescription=$longest
FileVersion=1.2.0.0
InternalName=full
LegalCopyright=© 2025 Zoë; all rights reserved
OriginalFilename=full.exe
ProductName=Hello ☃
ProductVersion=1.2.0.0
Fixed=1.2.0.0"

# The fields change nothing else: the launcher still runs its application.
set +e
wine full.exe --exit 7 > run.out 2> run.err
status=$?
set -e
[ "$status" = 7 ] || fail "full.exe exited $status: $(cat run.out run.err)"
echo "version_resource_test: defaults and every field read back through version.dll"
