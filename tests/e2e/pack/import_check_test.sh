#!/usr/bin/env bash
# pack's check of the DLLs that the entry library needs: a warning, one line each, for every DLL that
# the launcher's loader would not find (neither in the folder nor a Windows system library), naming it
# and the library that needs it; none for a self-contained application; the C++ name of run_code
# refused with the extern "C" hint.
#   import_check_test.sh TOOL DYNAMIC.dll MANGLED.dll LIBSTDCXX.dll APP_DIR WORK_DIR
set -euo pipefail
tool=$1 dynamic=$2 mangled=$3 libstdcxx=$4 app=$5 work=$6
fail() { echo "import_check_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work"
cd "$work"
# pack_case NAME DIR ENTRY: packs, with stderr in NAME.err; the status must be 0.
pack_case() {
  "$tool" pack "$2" --entry "$3" -o "$1.exe" --quiet 2> "$1.err" || fail "$1: pack failed: $(cat "$1.err")"
  grep -qv '^korval-onefile: warning: ' "$1.err" && fail "$1: a line that is no warning: $(cat "$1.err")"
  return 0
}

# Built without -static: the compiler's runtime is named, with the library that needs it and the remedy.
mkdir dynamic; cp "$dynamic" dynamic/app.dll
pack_case dynamic dynamic app.dll
grep -qF "warning: 'app.dll' needs libstdc++-6.dll, which is not in the folder" dynamic.err ||
  fail "no warning of libstdc++-6.dll: $(cat dynamic.err)"
grep -qF -- "-static" dynamic.err || fail "the warning gives no remedy: $(cat dynamic.err)"

# With libstdc++-6.dll copied beside it, that one is found, and what it needs in turn is checked.
cp "$libstdcxx" dynamic/
pack_case dynamic-copied dynamic app.dll
grep -q "libstdc++-6.dll, which" dynamic-copied.err && fail "libstdc++-6.dll beside the entry still warned: $(cat dynamic-copied.err)"
grep -qE "warning: 'libstdc\+\+-6.dll' needs (libgcc_s_seh-1|libwinpthread-1).dll" dynamic-copied.err ||
  fail "the copied DLL's own needs are not checked: $(cat dynamic-copied.err)"

# The example: static, and its second DLL is in the folder: no warning at all.
pack_case example "$app" hello.dll
[ ! -s example.err ] || fail "a self-contained application got warnings: $(cat example.err)"
# Without that second DLL, it is named.
mkdir partial; cp "$app/hello.dll" "$app/hello.txt" partial/
pack_case partial partial hello.dll
grep -qF "warning: 'hello.dll' needs greeting.dll" partial.err || fail "no warning of greeting.dll: $(cat partial.err)"
[ "$(wc -l < partial.err)" = 1 ] || fail "more than the one warning: $(cat partial.err)"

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
echo "import_check_test: missing runtime DLLs named, a self-contained application quiet, the C++ name refused with the hint"
