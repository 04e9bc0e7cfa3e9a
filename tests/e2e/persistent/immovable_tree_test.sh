#!/usr/bin/env bash
# A persistent launcher whose tree is damaged and cannot be moved aside, as on Windows when any file of
# it is held open without share-delete (a terminal's current directory, an indexer, a virus scanner):
# the start unpacks a new tree into staging, cannot swap it in, and runs from a per-run directory of its
# own instead. It must finish, run the application from a complete tree, pass its status on and leave
# nothing behind. Under Wine a rename succeeds where Windows refuses it, so the tree's directory is made
# immutable on the Linux side (root only), which makes the move fail with access denied. The tree is
# large (more pieces than the unpacker keeps in flight), so that a second unpack in one process that
# has its writers quit early stalls instead of passing by chance.
#   immovable_tree_test.sh RUNNER.exe LAUNCHER.exe WORK_DIR
# The Wine prefix and server are the ones the test run uses (WINEPREFIX in the environment).
set -euo pipefail
runner=$1 launcher=$2 work=$3
fail() { echo "immovable_tree_test: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "immovable_tree_test: needs root for chattr; skipped"; exit 0; }

rm -rf "$work"; mkdir -p "$work/temp"
cleanup() { chattr -R -i "$work" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
windows_path() { echo "Z:${1//\//\\}"; }
temp=$(windows_path "$work/temp")

run() {  # run NAME ARGUMENTS...: the launcher's report in $work/NAME.out, its status in $work/NAME.status
  local name=$1; shift
  timeout 120 wine "$runner" --env "TEMP=$temp" --env "TMP=$temp" --timeout 60000 \
    --status-file "$(windows_path "$work/$name.status")" "$launcher" "$@" \
    </dev/null >"$work/$name.out" 2>"$work/$name.err" || true
}

run first --tree-files
grep -q '^tree-files=' "$work/first.out" || fail "the first start did not run: $(cat "$work/first.out" "$work/first.err")"
library=$(sed -n 's/^library=//p' "$work/first.out" | tr -d '\r')
tree=$(dirname "$(echo "$library" | sed 's#^Z:##; s#\\#/#g')")
files=$(sed -n 's/^tree-files=//p' "$work/first.out" | tr -d '\r')
[ -d "$tree" ] || fail "no tree at $tree"

rm "$tree/zeros.bin"
chattr +i "$tree"
run second --tree-files --exit 0x12345678
chattr -i "$tree"

status=$(tr -d "\r\n" < "$work/second.status" 2>/dev/null || echo none)
grep -q 'terminated after the time-out' "$work/second.err" && fail "the damaged start hung (status $status)"
[ "$status" = 305419896 ] || fail "status $status, not 0x12345678: $(cat "$work/second.out" "$work/second.err")"
errors=$(grep -v '^korval-run: exit status' "$work/second.err" || true)
[ -z "$errors" ] || fail "the damaged start wrote to standard error: $errors"
second_library=$(sed -n 's/^library=//p' "$work/second.out" | tr -d '\r')
case "$second_library" in
  *onefile_*) ;;
  *) fail "the damaged start did not run from a per-run directory: $second_library" ;;
esac
per_run=$(sed -n 's/^env KORVAL_ONEFILE_PER_RUN=//p' "$work/second.out" | tr -d '\r')
[ "$per_run" = damaged-immovable ] || fail "KORVAL_ONEFILE_PER_RUN was '$per_run', not damaged-immovable"
second_files=$(sed -n 's/^tree-files=//p' "$work/second.out" | tr -d '\r')
# Beside the application's files, the persistent tree has its marker, a per-run tree its in-use mark.
[ "$second_files" = "$files" ] || fail "the per-run tree had $second_files files, the first start's $files"
left=$(ls "$work/temp" | grep -v '^large$' || true)
[ -z "$left" ] && echo "immovable_tree_test: ok" || fail "left in TEMP: $left"
