#!/usr/bin/env bash
# A dynamically linked CMake project (tests/e2e/package/dynamic_project) against the package, with the
# toolchain file it ships: korval_add_onefile makes working launchers of a program and of an entry
# library, collecting their own DLL and the compiler's runtime, which pack's summary lists; both run
# under Wine. With "installed", the package is installed under /usr as the README installs it
# (private_usr.sh), and the project uses /usr's paths.
#   dynamic_project_test.sh ROOT PROJECT_DIR APPS_DIR RUNNER.exe WORK_DIR [installed]
set -euo pipefail
root=$1 project=$2 apps=$3 runner=$4 work=$5 mode=${6:-unpacked}
fail() { echo "dynamic_project_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

source "$(dirname "$0")/private_usr.sh"
[ "$mode" != installed ] || enter_private_namespace dynamic_project_test "$@"

rm -rf "$work"; mkdir -p "$work"
cd "$work"
unset KORVAL_ONEFILE_LIB_DIR
prefix=$root/usr
if [ "$mode" = installed ]; then
  install_under_usr dynamic_project_test "$prefix" "$work"
  prefix=/usr
fi

cmake -S "$project" -B build -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/KorvalOnefile/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" -DKORVAL_TEST_APPS="$apps" > configure.log 2>&1 ||
  fail "configure failed: $(tail -n 20 configure.log)"
cmake --build build --target program > build.log 2>&1 || fail "build failed: $(tail -n 30 build.log)"
# Linked dynamically, as the toolchain file no longer adds -static.
imports=$(x86_64-w64-mingw32-objdump -p build/program/program.exe)
grep -q 'DLL Name: libstdc++-6.dll' <<<"$imports" || fail "the program is not linked against libstdc++-6.dll"
[ ! -e build/program/libown.dll ] || fail "libown.dll lies in the packed folder: the test would not show it collected"
for launcher in program_onefile:program: library_onefile:library:; do
  name=${launcher%%:*} kind=$(cut -d: -f2 <<<"$launcher")
  cmake --build build --target "$name" > "$name.log" 2>&1 || fail "$name: build failed: $(tail -n 30 "$name.log")"
  for dll in libown.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
    grep -qF "collected $dll from " "$name.log" || fail "$name: $dll is not listed as collected: $(cat "$name.log")"
  done
  expect_status "$runner" 0 "build/$name.exe" "build/$name.exe"
  for line in "data: hello from the $kind's data" "threads 10" "caught: across the DLL"; do
    grep -qxF "$line" <(tr -d '\r' < run.out) || fail "$name: no line '$line': $(cat run.out run.err)"
  done
done
echo "dynamic_project_test: a dynamically linked CMake project packed into working launchers ($mode)"
