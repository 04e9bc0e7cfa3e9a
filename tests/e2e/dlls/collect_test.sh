#!/usr/bin/env bash
# The dynamically linked application packed with --dll-path, as a program and as an entry library:
# pack collects the compiler's runtime DLLs where the loader looks (beside a program, at the tree's
# top for a library), lists each with its folder, stores them without their debug sections (pefile
# reads them, the launcher is smaller than with --keep-debug), and the launchers run under Wine:
# data read, threads run, an exception caught across the DLL's boundary. verify accepts them.
#   collect_test.sh TOOL RUNNER.exe BUILT_DIR GCC_DLL_FOLDER WINPTHREAD_FOLDER WORK_DIR
set -euo pipefail
tool=$1 runner=$2 built=$3 gcc=$4 pthread=$5 work=$6
fail() { echo "collect_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"
source "$(dirname "$0")/trees.sh"

rm -rf "$work"; mkdir -p "$work"
cd "$work"
program_tree program
library_tree library
dll_paths=(--dll-path "$gcc" --dll-path "$pthread")

# expect_ran KIND: the application's three lines in run.out.
expect_ran() {
  for line in "data: hello from the $1's data" "threads 10" "caught: across the DLL"; do
    grep -qxF "$line" <(tr -d '\r' < run.out) || fail "$1: no line '$line': $(cat run.out run.err)"
  done
}

for kind in program library; do
  if [ $kind = program ]; then entry=bin/program.exe at='bin\'; else entry=app/entry.dll at=''; fi
  "$tool" pack $kind --entry $entry -o $kind.exe --level 3 "${dll_paths[@]}" > $kind.summary 2> $kind.err ||
    fail "$kind: pack failed: $(cat $kind.err)"
  [ ! -s $kind.err ] || fail "$kind: pack warned: $(cat $kind.err)"
  # Each collected DLL, where it went and whence it came, smaller than it was.
  for dll in libstdc++-6.dll:"$gcc" libgcc_s_seh-1.dll:"$gcc" libwinpthread-1.dll:"$pthread"; do
    line=$(grep -F "collected ${at}${dll%%:*} from ${dll#*:} (" $kind.summary || true)
    [[ "$line" == *" with its debug sections)" ]] ||
      fail "$kind: ${dll%%:*} is not listed as collected from ${dll#*:} without debug sections: $(cat $kind.summary)"
  done
  [ "$(grep -c '^collected ' $kind.summary)" = 3 ] || fail "$kind: not three DLLs collected: $(cat $kind.summary)"
  "$tool" list $kind.exe > $kind.list
  grep -qF "  ${at}libstdc++-6.dll" $kind.list || fail "$kind: libstdc++-6.dll is not at '${at}': $(cat $kind.list)"
  "$tool" verify $kind.exe > /dev/null || fail "$kind: verify refused the launcher"
  expect_status "$runner" 0 $kind.exe $kind.exe
  expect_ran $kind

  # The same with the debug sections kept: larger, and the DLL as it is in the folder.
  "$tool" pack $kind --entry $entry -o $kind-debug.exe --level 3 --keep-debug --quiet "${dll_paths[@]}"
  [ "$(stat -c %s $kind.exe)" -lt "$(stat -c %s $kind-debug.exe)" ] ||
    fail "$kind: the launcher without debug sections is not the smaller one"
  "$tool" extract $kind-debug.exe --to $kind-debug > /dev/null
  cmp -s "$gcc/libstdc++-6.dll" "$kind-debug/${at//\\//}libstdc++-6.dll" || fail "$kind: --keep-debug changed libstdc++-6.dll"
  expect_status "$runner" 0 $kind-debug.exe $kind-debug.exe
  expect_ran $kind
done

# The application's own files are never changed; the collected ones, as stored, are whole images to
# an independent reader: no warnings, its checksum, no debug section or symbol table left, sections
# within SizeOfImage.
"$tool" extract program.exe --to program-out > /dev/null
cmp -s "$built/own.dll" program-out/bin/own.dll || fail "the application's own DLL was changed"
cmp -s "$built/program.exe" program-out/bin/program.exe || fail "the program was changed"
/usr/bin/python3 - program-out/bin/libstdc++-6.dll program-out/bin/libgcc_s_seh-1.dll \
    program-out/bin/libwinpthread-1.dll <<'PY' || fail "pefile finds a collected DLL wrong"
import sys
import pefile
for path in sys.argv[1:]:
    pe = pefile.PE(path)
    problems = [f'warning: {w}' for w in pe.get_warnings()]
    if not pe.verify_checksum():
        problems.append('wrong checksum')
    names = [s.Name.rstrip(b'\0').decode() for s in pe.sections]
    if any(n.startswith('/') or n.startswith('.debug') for n in names):
        problems.append(f'debug sections left: {names}')
    if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
        problems.append('a symbol table left')
    if not pe.OPTIONAL_HEADER.SizeOfInitializedData:
        problems.append('SizeOfInitializedData lost')
    last = max(pe.sections, key=lambda s: s.VirtualAddress)
    align = pe.OPTIONAL_HEADER.SectionAlignment
    end = (last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData) + align - 1) // align * align
    if pe.OPTIONAL_HEADER.SizeOfImage != end:
        problems.append(f'SizeOfImage {pe.OPTIONAL_HEADER.SizeOfImage:#x}, sections end at {end:#x}')
    if len(pe.__data__) != max(s.PointerToRawData + s.SizeOfRawData for s in pe.sections):
        problems.append('bytes after the last section')
    if not pe.DIRECTORY_ENTRY_EXPORT.symbols:
        problems.append('no exports')
    for problem in problems:
        print(f'{path}: {problem}')
    if problems:
        sys.exit(1)
PY
echo "collect_test: program and library packed with their runtime DLLs collected and stripped, and ran"
