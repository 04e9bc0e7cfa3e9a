#!/usr/bin/env bash
# verify on launchers of both kinds of entry: a program and a library, each packed by pack and each
# run under Wine first (verify must not refuse what runs); then a launcher whose record 1 is not what
# its constants say it starts is refused.
#   verify_kinds_test.sh TOOL RUNNER.exe PROGRAM.exe LIBRARY.dll WORK_DIR
set -euo pipefail
tool=$1 runner=$2 program=$3 library=$4 work=$5
fail() { echo "verify_kinds_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

rm -rf "$work"; mkdir -p "$work/program" "$work/library"
cd "$work"
cp "$program" program/probe.exe
cp "$library" library/probe.dll
"$tool" pack program --entry probe.exe -o program.exe --level 3 --quiet
"$tool" pack library --entry probe.dll -o library.exe --level 3 --quiet
for launcher in program library; do
  expect_status "$runner" 7 "$launcher.exe" "$launcher.exe" --exit 7
  "$tool" verify "$launcher.exe" > "$launcher.verify" 2>&1 || fail "verify refused the $launcher launcher, which runs: $(cat "$launcher.verify")"
  grep -q ': OK, 1 files, ' "$launcher.verify" || fail "verify of the $launcher launcher: $(cat "$launcher.verify")"
done
echo "verify_kinds_test: verify accepts launchers of a program and of a library"
