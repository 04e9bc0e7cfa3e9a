#!/usr/bin/env bash
# pack's check of the DLLs that the entry library needs: a DLL that the launcher's loader would not find
# (neither in the folder nor a Windows system library) fails the pack, naming it and the library that
# needs it; a self-contained application packs in silence; the C++ name of run_code is refused with
# the extern "C" hint. (tests/e2e/dlls/ packs whole applications with --dll-path.)
#   import_check_test.sh TOOL DYNAMIC.dll MANGLED.dll LIBSTDCXX.dll APP_DIR WORK_DIR
set -euo pipefail
tool=$1 dynamic=$2 mangled=$3 libstdcxx=$4 app=$5 work=$6
fail() { echo "import_check_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
cd "$work"
# pack_case NAME DIR ENTRY: packs, with stderr in NAME.err; the status must be 0 and nothing said.
pack_case() {
  "$tool" pack "$2" --entry "$3" -o "$1.exe" --quiet 2> "$1.err" || fail "$1: pack failed: $(cat "$1.err")"
  [ ! -s "$1.err" ] || fail "$1: pack said something: $(cat "$1.err")"
}
# refused_case NAME DIR ENTRY: pack must fail, write nothing, and say why on lines of errors.
refused_case() {
  set +e
  "$tool" pack "$2" --entry "$3" -o "$1.exe" --quiet 2> "$1.err"
  local status=$?
  set -e
  [ "$status" = 2 ] || fail "$1: pack exited with $status: $(cat "$1.err")"
  [ ! -e "$1.exe" ] || fail "$1: $1.exe was written"
  ! grep -v "^korval-onefile: cannot pack " "$1.err" || fail "$1: a line that is no error: $(cat "$1.err")"
}

# Built without -static: the compiler's runtime is named, with the library that needs it.
mkdir dynamic; cp "$dynamic" dynamic/app.dll
refused_case dynamic dynamic app.dll
grep -qF "cannot pack 'dynamic/app.dll': it needs libstdc++-6.dll, which is neither beside the entry library nor at the folder's top" dynamic.err ||
  fail "libstdc++-6.dll is not named: $(cat dynamic.err)"

# With libstdc++-6.dll copied beside it, that one is found, and what it needs in turn is checked.
cp "$libstdcxx" dynamic/
refused_case dynamic-copied dynamic app.dll
grep -q "libstdc++-6.dll, which" dynamic-copied.err && fail "libstdc++-6.dll beside the entry still named: $(cat dynamic-copied.err)"
# libwinpthread-1.dll is needed only by the runtime's DLLs, never by app.dll itself.
grep -qE "cannot pack '[^']*lib(stdc\+\+-6|gcc_s_seh-1).dll': it needs libwinpthread-1.dll" dynamic-copied.err ||
  fail "the copied DLL's own needs are not checked: $(cat dynamic-copied.err)"

# The example: static, and its second DLL is in the folder: nothing to say.
pack_case example "$app" hello.dll
# Without that second DLL, it is named.
mkdir partial; cp "$app/hello.dll" "$app/hello.txt" partial/
refused_case partial partial hello.dll
grep -qF "cannot pack 'partial/hello.dll': it needs greeting.dll, " partial.err || fail "greeting.dll is not named: $(cat partial.err)"
[ "$(wc -l < partial.err)" = 1 ] || fail "more than the one error: $(cat partial.err)"

# run_code without extern "C": refused, with the hint.
mkdir mangled; cp "$mangled" mangled/app.dll
set +e
"$tool" pack mangled --entry app.dll -o mangled.exe --quiet 2> mangled.err
status=$?
set -e
[ "$status" = 2 ] || fail "the C++ name of run_code was packed (status $status)"
grep -qE "^korval-onefile: cannot pack 'mangled/app.dll': .*only the C\+\+ name '_Z8run_code[^']*' for it: declare it extern \"C\"" mangled.err ||
  fail "no extern \"C\" hint: $(cat mangled.err)"
[ ! -e mangled.exe ] || fail "mangled.exe was written"
echo "import_check_test: missing DLLs refused by name, a self-contained application quiet, the C++ name refused with the hint"
