# Sourced by the shell-level end-to-end tests, which define fail().
#
# expect_status RUNNER.exe STATUS PROGRAM [ARGUMENT]...
# Runs PROGRAM under Wine through the Windows-side runner, which reads all 32 bits of its exit status
# (Wine hands Linux only the low 8), and fails unless that is STATUS (decimal). Its output is left in
# run.out and run.err in the current directory.
expect_status() {
  local runner=$1 expected=$2 program=$3
  shift 2
  rm -f status.txt
  wine "$runner" --status-file status.txt "$@" > run.out 2> run.err || true
  local status
  status=$(tr -d '\r\n' < status.txt 2> /dev/null || echo "none")
  [ "$status" = "$expected" ] || fail "$program exited with status $status, expected $expected: $(cat run.out run.err)"
}
