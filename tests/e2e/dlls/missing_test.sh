#!/usr/bin/env bash
# A dynamically linked application packed without --dll-path: pack fails, writes nothing, and names
# each missing DLL with the module that needs it, the installed compiler's folder that holds it and the
# exact --dll-path to add, in the words of the entry's kind, never advising static linking.
#   missing_test.sh TOOL BUILT_DIR GCC_DLL_FOLDER WINPTHREAD_FOLDER WORK_DIR
set -euo pipefail
tool=$1 built=$2 gcc=$3 pthread=$4 work=$5
fail() { echo "missing_test: $*" >&2; exit 1; }
source "$(dirname "$0")/trees.sh"

rm -rf "$work"; mkdir -p "$work"
cd "$work"
program_tree program
library_tree library

# expect_line FILE REGEX: one line of FILE matches.
expect_line() { grep -qE "$2" "$1" || fail "$1 has no line like /$2/: $(cat "$1")"; }

pack_fails program-alone program --entry bin/program.exe
pack_fails library-alone library --entry app/entry.dll
for kind in program library; do
  err=$kind-alone.err
  if [ $kind = program ]; then needer="program/bin/program.exe" start="would not start"
  else needer="library/app/entry.dll" start="would not load"; fi
  for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
    expect_line "$err" "cannot pack '[^']*': it needs ${dll//+/\\+}, .*the $kind $start; an installed mingw-w64 compiler keeps it in $gcc: add --dll-path $gcc \(a runtime DLL must come from the compiler that built the $kind\)$"
  done
  # What those need in turn, from another folder, in the same run.
  expect_line "$err" "cannot pack '$gcc/lib(stdc\+\+-6|gcc_s_seh-1).dll': it needs libwinpthread-1.dll, .*add --dll-path $pthread "
  # The entry needs libstdc++-6.dll itself, and is named as its needer.
  grep -q "cannot pack '$needer': it needs libstdc++-6.dll" "$err" || fail "$err: libstdc++-6.dll is not named with '$needer': $(cat "$err")"
  ! grep -qi 'static' "$err" || fail "$err advises static linking: $(cat "$err")"
  [ "$(grep -c 'libstdc++-6.dll, which' "$err")" = 1 ] || fail "$err names libstdc++-6.dll more than once: $(cat "$err")"
done

# One folder given: what is still missing is named, and only that.
pack_fails program-half program --entry bin/program.exe --dll-path "$gcc"
[ "$(wc -l < program-half.err)" = 1 ] || fail "more than libwinpthread-1.dll missing: $(cat program-half.err)"
expect_line program-half.err "it needs libwinpthread-1.dll, .*nor in a --dll-path folder: the program would not start; .*--dll-path $pthread "

# A DLL that is in no compiler's folder: the remedies are --dll-path and --allow-missing.
mkdir -p lonely/bin; cp "$built/program.exe" lonely/bin/
pack_fails lonely lonely --entry bin/program.exe --dll-path "$gcc" --dll-path "$pthread"
expect_line lonely.err "cannot pack 'lonely/bin/program.exe': it needs own.dll, which is neither beside the program in the folder, nor a Windows system DLL, nor in a --dll-path folder: the program would not start; add the folder that holds it with --dll-path DIR, or --allow-missing own.dll if the application brings it otherwise$"
# The same DLL elsewhere in the tree, where the loader does not look for a program's DLLs.
cp "$built/own.dll" lonely/
pack_fails elsewhere lonely --entry bin/program.exe --dll-path "$gcc" --dll-path "$pthread"
expect_line elsewhere.err "it needs own.dll, .*\(the folder has 'own.dll', where the loader does not look for it\)"
# A --dll-path that is no folder.
pack_fails no-folder program --entry bin/program.exe --dll-path "$work/nowhere"
expect_line no-folder.err "cannot pack '$work/nowhere': no such folder \(--dll-path\)$"
echo "missing_test: missing DLLs named with their needer, the compiler's folder and the --dll-path to add; nothing written"
