#!/usr/bin/env bash
# The bench's smoke runs (BENCH_SMOKE=1, README.md): each ends with status 0 and its table, with the
# rows it ran. ./dev test --long runs them (KORVAL_LONG_TESTS=1); otherwise they are skipped (77), since
# the peers row installs NSIS and caxa on first use.
#   smoke_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
[ "${KORVAL_LONG_TESTS:-0}" = 1 ] || { echo "bench smoke: part of ./dev test --long"; exit 77; }
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "bench smoke: $*" >&2; exit 1; }
rm -rf "$work"; mkdir -p "$work"

# check NAME ROWS LINE...: a smoke run with BENCH_ROWS=ROWS (empty: the smoke run's own rows), whose
# table must have its head and a row starting with each LINE.
check() {
  local name=$1 rows=$2 status=0; shift 2
  if [ -n "$rows" ]; then
    BENCH_SMOKE=1 BENCH_ROWS=$rows python3 "$here/bench.py" "$build" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  else
    BENCH_SMOKE=1 python3 "$here/bench.py" "$build" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  fi
  [ "$status" = 0 ] || fail "$name: status $status: $(tail -n 5 "$work/$name.err")"
  grep -q '^row  *measured  *against  *ratio  *target' "$work/$name.out" || fail "$name: no table: $(cat "$work/$name.out")"
  for line in "$@"; do
    grep -qF -- "$line" "$work/$name.out" || fail "$name: the table has no row '$line': $(cat "$work/$name.out")"
  done
  cat "$work/$name.out"
}

check small-rows "" "5 launcher size without payload" "3 pack time, small" "1 start-up, small: program vs library entry" \
  "1 start-up, small: ten ended trees vs none" "6 warm start, persistent, small" "6 warm start, program entry, small" \
  "peers, small:" "exit status and arguments"
# The peers row alone prepares no application of the other rows: its table once died on that.
check peers peers "peers, small:" "exit status and arguments"
