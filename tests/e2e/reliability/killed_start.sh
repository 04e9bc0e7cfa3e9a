#!/usr/bin/env bash
# Runs the test program of parents killed while they start their child (killed_start_test.cpp), with
# its output in a file instead of the test runner's pipes, prints that output, and then ends what Wine
# left behind of the kills on the Linux side.
#   killed_start.sh TEST.exe LOG
#
# Wine oddity (8.0): a process that the system ends while Wine is still setting it up (here the child,
# which its job ends when the killed parent's handle closes before the child runs) can leave Wine's
# loader behind: no Windows process any more (the test's job counts none, and nothing of the tree is
# held), but a Linux process blocked for good on a pipe of its own, with the Linux files it inherited,
# standard error among them, whatever the Windows standard handles were. With the runner's pipe
# among them the runner would wait for it until its time-out. Every process that the test starts
# carries this run's mark in its environment, so that exactly its leftovers are found.
set -uo pipefail
test=$1 log=$2
mark=korval-killed-start-$$
KORVAL_KILLED_START_MARK=$mark wine "$test" </dev/null >"$log" 2>&1
status=$?
cat "$log"
for environ in /proc/[0-9]*/environ; do
  pid=${environ#/proc/}
  pid=${pid%/environ}
  [ "$pid" != $$ ] || continue
  { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "KORVAL_KILLED_START_MARK=$mark" || continue
  command=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)
  case "$command" in
    *probe_launcher.exe*|*probe_gui.exe*|*reliability_persistent_program.exe*)
      echo "killed_start.sh: ending what Wine left of a killed start: $pid $command"
      kill -9 "$pid" 2>/dev/null ;;
  esac
done
exit $status
