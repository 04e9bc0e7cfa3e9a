#!/usr/bin/env bash
# Runs a Windows test program under Wine in a prefix and server of its own that has the null display
# driver, so that windows are made and shown without a display (the suite's prefix has none):
#   run_with_windows.sh TEMPLATE_PREFIX WORK_DIR RUNNER.exe PROGRAM.exe [ARGUMENT]...
# RUNNER (korval-run) holds the desktop with a hidden window of its own from the start, with its output
# on /dev/null: the first window on a desktop makes Wine start its desktop process with that program's
# standard streams, which would keep the caller's pipe open for as long as the server lives.
set -euo pipefail
template=$1 work=$2 runner=$3 program=$4
shift 4

# shellcheck source=../../support/null_display_prefix.sh
source "$(dirname "$0")/../../support/null_display_prefix.sh"
rm -rf "$work"; mkdir -p "$work"
trap 'stop_null_display_server; rm -rf "$work"' EXIT
start_null_display_prefix "$template" "$work/prefix"
wine "$runner" --keep-desktop </dev/null >/dev/null 2>&1 &
wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true

status=0
wine "$program" "$@" || status=$?
exit "$status"
