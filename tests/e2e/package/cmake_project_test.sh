#!/usr/bin/env bash
# A CMake project of the tests' own, configured with the mingw-w64 toolchain against the unpacked
# package: find_package(KorvalOnefile) gives korval_add_onefile and the tool beside it, and the built
# launcher runs under Wine. Also: the version file refuses a newer minor version than the package's.
#   cmake_project_test.sh ROOT TOOLCHAIN PROJECT_DIR RUNNER.exe VERSION_INFO.exe WORK_DIR
set -euo pipefail
root=$1 toolchain=$2 project=$3 runner=$4 reader=$5 work=$6
fail() { echo "cmake_project_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

rm -rf "$work"; mkdir -p "$work"
cd "$work"
unset KORVAL_ONEFILE_LIB_DIR
prefix=$root/usr

cmake -S "$project" -B build -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > configure.log 2>&1 || fail "configure failed: $(tail -n 20 configure.log)"
found=$(sed -n 's/^KORVAL_ONEFILE_EXECUTABLE:FILEPATH=//p' build/CMakeCache.txt)
[ "$found" = "$prefix/bin/korval-onefile" ] || fail "find_package took the tool from '$found', not from the package"
cmake --build build > build.log 2>&1 || fail "build failed: $(tail -n 20 build.log)"
[ -f build/greeter_onefile.exe ] || fail "no build/greeter_onefile.exe"
# pack's summary in the build's output: the level given, else the default; the kind of launcher.
grep -q 'greeter_onefile.exe: 1 file, .* at level 3, ' build.log || fail "LEVEL 3 is not in the summary: $(cat build.log)"
grep -q 'greeter_default.exe: 1 file, .* at level 19, ' build.log ||
  fail "a Release build without LEVEL did not pack at the default level: $(cat build.log)"
grep -qx 'console launcher loading the entry library greeter.dll' build.log ||
  fail "the summary does not say which launcher: $(cat build.log)"
# A Debug build packs fast unless told otherwise.
cmake -S "$project" -B debug -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Debug > debug-configure.log 2>&1 || fail "Debug configure failed: $(tail -n 20 debug-configure.log)"
cmake --build debug --target greeter_default > debug-build.log 2>&1 || fail "Debug build failed: $(tail -n 20 debug-build.log)"
grep -q 'greeter_default.exe: 1 file, .* at level 3, ' debug-build.log ||
  fail "a Debug build without LEVEL did not pack at level 3: $(cat debug-build.log)"
# CONSOLE makes a console launcher; the default for an entry library is the GUI one.
for launcher in greeter_onefile:00000002 greeter_console:00000003; do
  headers=$(x86_64-w64-mingw32-objdump -p "build/${launcher%%:*}.exe")
  grep -Eq "^Subsystem[[:space:]]+${launcher##*:}" <<<"$headers" || fail "${launcher%%:*}.exe is not of subsystem ${launcher##*:}"
done

wine "$reader" build/greeter_onefile.exe > info.txt
diff -u - info.txt > info.diff <<'INFO' || fail "version resource differs: $(cat info.diff)"
CompanyName=Package User Ltd.
FileDescription=Greets from a CMake project
FileVersion=3.4.5.0
InternalName=greeter_onefile
LegalCopyright=© 2025 Package User Ltd.; all rights reserved
OriginalFilename=greeter_onefile.exe
ProductName=Greeter
ProductVersion=3.4.5.0
Fixed=3.4.5.0
INFO

expect_status "$runner" 2147483651 build/greeter_onefile.exe 0x80000003
grep -q 'greeter ran from .*greeter.dll with 2 arguments' run.out || fail "the application did not run: $(cat run.out run.err)"

# A request the package cannot meet is refused by its version file, not met by a wrong version.
mkdir -p newer
cat > newer/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(newer NONE)
find_package(KorvalOnefile 0.2 CONFIG)
message(STATUS "KorvalOnefile_FOUND=${KorvalOnefile_FOUND}")
CMAKE
cmake -S newer -B newer/build -DCMAKE_PREFIX_PATH="$prefix" > newer.log 2>&1 || fail "configure failed: $(cat newer.log)"
grep -q 'KorvalOnefile_FOUND=0' newer.log || fail "a request for 0.2 was met: $(cat newer.log)"
echo "cmake_project_test: find_package and korval_add_onefile from the package built a launcher that ran"
