#!/usr/bin/env bash
# A DLL that is missing when the launcher runs (packed with --allow-missing, as for a DLL the
# application expects to find otherwise): a program entry ends with the loader's status 0xC0000135 and
# the launcher says which DLL, as it does for a library entry; a DLL missing for a DLL of the tree is
# named with the one that needs it. --strict makes the accepted absence an error again.
#   run_time_test.sh TOOL RUNNER.exe BUILT_DIR GCC_DLL_FOLDER WINPTHREAD_FOLDER WORK_DIR
set -euo pipefail
tool=$1 runner=$2 built=$3 gcc=$4 pthread=$5 work=$6
fail() { echo "run_time_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"
source "$(dirname "$0")/trees.sh"

rm -rf "$work"; mkdir -p "$work"
cd "$work"
not_found=3221225781   # 0xC0000135, STATUS_DLL_NOT_FOUND

# The program's own DLL left out.
program_tree program
rm program/bin/own.dll
"$tool" pack program --entry bin/program.exe -o program.exe --level 3 --dll-path "$gcc" --dll-path "$pthread" \
  --allow-missing own.dll > program.summary 2> program.err || fail "pack refused an allowed absence: $(cat program.err)"
grep -qx "korval-onefile: warning: 'bin\\\\program.exe' needs own.dll, .*: accepted with --allow-missing, the application must bring it" program.err ||
  fail "no warning of the accepted absence: $(cat program.err)"
expect_status "$runner" $not_found program.exe program.exe
grep -qE "^Error, start program\. \(status 0xC0000135: a DLL was not found\) '[A-Z]:\\\\.*\\\\bin\\\\program\.exe' needs own\.dll, found neither in the unpacked folder nor on the system\.$" <(tr -d '\r' < run.err) ||
  fail "the program's missing DLL is not named: $(cat run.out run.err)"

# The same absence under --strict: an error, nothing written.
pack_fails strict program --entry bin/program.exe --level 3 --dll-path "$gcc" --dll-path "$pthread" \
  --allow-missing own.dll --strict
grep -q "accepted with --allow-missing.* (--strict)$" strict.err || fail "--strict did not fail on the warning: $(cat strict.err)"

# A DLL that the runtime DLLs need, left out: named with the one that needs it, for both kinds.
program_tree deep-program
library_tree deep-library
for kind in program library; do
  if [ $kind = program ]; then entry=bin/program.exe; else entry=app/entry.dll; fi
  "$tool" pack deep-$kind --entry $entry -o deep-$kind.exe --level 3 --dll-path "$gcc" --allow-missing libwinpthread-1.dll \
    --quiet 2> deep-$kind.err || fail "$kind: pack refused an allowed absence: $(cat deep-$kind.err)"
done
expect_status "$runner" $not_found deep-program.exe deep-program.exe
grep -qE "^Error, start program\. .* '[A-Z]:\\\\.*\\\\program\.exe' needs libwinpthread-1\.dll \(for lib(stdc\+\+-6|gcc_s_seh-1)\.dll\), found neither in the unpacked folder nor on the system\.$" <(tr -d '\r' < run.err) ||
  fail "the DLL missing for a runtime DLL is not named for the program: $(cat run.out run.err)"
expect_status "$runner" 2 deep-library.exe deep-library.exe
grep -qE "^Error, load DLL\. \(\[Error 126\] .*\) '[A-Z]:\\\\.*\\\\entry\.dll' needs libwinpthread-1\.dll \(for lib(stdc\+\+-6|gcc_s_seh-1)\.dll\), found neither in the unpacked folder nor on the system\.$" <(tr -d '\r' < run.err) ||
  fail "the DLL missing for a runtime DLL is not named for the library: $(cat run.out run.err)"
echo "run_time_test: missing DLLs named at run time for a program and a library entry"
