#!/usr/bin/env bash
# The end of a session under Wine, in a Wine prefix and server of the test's own: the end of a session
# ends every program of the prefix, so it must never be the prefix that the other tests run in.
#   session_end_test.sh RUNNER.exe LAUNCHER.exe TEMPLATE_PREFIX WORK_DIR
# LAUNCHER carries the probe. A packed application is running when the session ends, one that would
# otherwise sleep on for two minutes and return 9; two kinds, each in a session of its own:
#   running - one without a window of its own, which hears nothing of the session's end;
#   ignores - one that swallows console events and has a window that goes on through WM_ENDSESSION.
# `wineboot --end-session` sends WM_QUERYENDSESSION and WM_ENDSESSION to the top-level windows, one
# process after another in the order of their ids (so a launcher hears of it before its child), and
# waits for each; `wineboot --kill` then ends whatever still runs, as the system does after the
# messages. Neither application may leave an onefile_* directory behind, and each must have been
# terminated rather than have run to its end.
#
# One application per session end, because of a fault of Wine's wineboot (8.0): when a process ends
# right after answering WM_ENDSESSION, wineboot frees the record that counts the answers still due, and
# the late answers, dispatched while the next process is asked, count down that process's record past
# zero; wineboot then waits for the next process to end by itself, and its launcher never hears of the
# session's end. A launcher whose child has been terminated ends at once, so two launchers in one
# session end met it about one run in ten under load.
set -euo pipefail
runner=$1 launcher=$2 template=$3 work=$4
fail() { echo "session_end_test: $*" >&2; exit 1; }

# shellcheck source=../../support/null_display_prefix.sh
source "$(dirname "$0")/../../support/null_display_prefix.sh"
rm -rf "$work"; mkdir -p "$work"
trap 'stop_null_display_server; rm -rf "$work/prefix"' EXIT
start_null_display_prefix "$template" "$work/prefix"

windows_path() { echo "Z:${1//\//\\}"; }
declare -A options=(
  [running]=""
  [ignores]="--ignore-ctrl-c --session-window ignore"
)
for app in running ignores; do
  mkdir -p "$work/$app/temp"
  temp=$(windows_path "$work/$app/temp")
  # shellcheck disable=SC2086
  wine "$runner" --env "TEMP=$temp" --env "TMP=$temp" --status-file "$(windows_path "$work/$app/status")" \
    "$launcher" ${options[$app]} --wait-parent-window --ready-file "$(windows_path "$work/$app/ready")" \
    --sleep 120000 --exit 9 \
    </dev/null >"$work/$app/out" 2>"$work/$app/err" &
  app_pid=$!
  for _ in $(seq 600); do [ -e "$work/$app/ready" ] && break; sleep 0.1; done
  [ -e "$work/$app/ready" ] || fail "$app never got going: $(cat "$work/$app/out" "$work/$app/err")"
  ls -d "$work/$app/temp"/onefile_* >/dev/null 2>&1 || fail "$app has no unpacked tree"
  # Without the null display driver no window exists, the launcher's neither, and nothing is shown here.
  if [ "$app" = ignores ]; then
    grep -q 'session-window=made' "$work/$app/out" || fail "no window could be made (no null display driver?)"
  fi
  grep -q 'parent-window=found' "$work/$app/out" || fail "$app: the launcher made no session-end window"

  started=$(date +%s%N)
  wineboot --end-session </dev/null >/dev/null 2>&1 || true
  ended=$(date +%s%N)
  echo "session_end_test: $app: wineboot --end-session returned after $(( (ended - started) / 1000000 )) ms"
  # The parent ends by itself once its cleanup has run; then the session's end takes the rest.
  for _ in $(seq 100); do [ -e "$work/$app/status" ] && break; sleep 0.1; done
  wineboot --kill </dev/null >/dev/null 2>&1 || true
  wait "$app_pid" || true

  left=$(cd "$work/$app/temp" && ls -d onefile_* 2>/dev/null || true)
  [ -z "$left" ] || fail "$app left $left behind"
  # 0xC000013A: the launcher terminated the child and ended with that; 0 or none: the session's end
  # ended the parent first (wineboot terminates, with 0, a process that is still there once it has
  # answered WM_ENDSESSION, as Windows may end it at any moment then). 9 would mean the application
  # ran to its end. The unit tests pin the status of the ending itself.
  status=$(tr -d '\r\n' < "$work/$app/status" 2>/dev/null || true)
  case "$status" in ""|0|3221225786) ;; *) fail "$app ended with status $status" ;; esac
  echo "session_end_test: $app: parent's status ${status:-(none)}, nothing left"
done
stop_null_display_server
