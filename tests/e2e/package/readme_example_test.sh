#!/usr/bin/env bash
# The README's CMake example exactly as written, against the unpacked package: its CMakeLists.txt and
# myapp.cpp taken from the README's text, configured and built with the README's commands (the
# toolchain file's and the package's paths pointed at the unpacked root, as the README says to), with
# the ICON line and without it; no GLOB message; the launcher runs under Wine.
#   readme_example_test.sh README.md ROOT ICON RUNNER.exe WORK_DIR [installed]
# With "installed", the package is installed where the README installs it, under /usr, and the
# README's commands run unchanged: in a private mount namespace over an overlay of /usr, so that the
# machine itself is not changed (as root; skipped with status 77 where that cannot be had). Only there
# do the package's own paths meet the host's system folders (/usr/include) on the cross compiler's
# command line.
set -euo pipefail
readme=$1 root=$2 icon=$3 runner=$4 work=$5 mode=${6:-unpacked}
fail() { echo "readme_example_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

source "$(dirname "$0")/private_usr.sh"
[ "$mode" != installed ] || enter_private_namespace readme_example_test "$@"

source "$(dirname "$0")/readme_blocks.sh"

rm -rf "$work"; mkdir -p "$work"
unset KORVAL_ONEFILE_LIB_DIR
prefix=$root/usr
variants=(with-icon without-icon)
if [ "$mode" = installed ]; then
  install_under_usr readme_example_test "$prefix" "$work"
  prefix=/usr
  variants=(installed)
fi
for variant in "${variants[@]}"; do
  project=$work/$variant
  mkdir -p "$project"
  example CMakeLists.txt > "$project/CMakeLists.txt"
  example myapp.cpp > "$project/myapp.cpp"
  [ -s "$project/CMakeLists.txt" ] && [ -s "$project/myapp.cpp" ] || fail "the README's example blocks are missing"
  if [ "$variant" != without-icon ]; then
    cp "$icon" "$project/myapp.ico"
  else
    sed -i '/^  ICON /d' "$project/CMakeLists.txt"
  fi
  # The README's commands, with the package where this test unpacked it instead of /usr (unchanged
  # when installed). The root's path holds a blank, so the substituted paths are quoted.
  if [ "$prefix" = /usr ]; then
    example build > "$project/build.sh"
    toolchain="CMAKE_TOOLCHAIN_FILE=/usr/lib/cmake/KorvalOnefile/mingw-w64.cmake"
  else
    example build | sed -e "s|=/usr/lib/cmake/KorvalOnefile/\([^ ]*\)|=\"$prefix/lib/cmake/KorvalOnefile/\1\"|" \
      -e "s|^cmake -S . -B build |&\"-DCMAKE_PREFIX_PATH=$prefix\" |" > "$project/build.sh"
    toolchain="CMAKE_TOOLCHAIN_FILE=\"$prefix/lib/cmake/KorvalOnefile/mingw-w64.cmake\""
  fi
  grep -qF "$toolchain" "$project/build.sh" ||
    fail "the README's configure command names no toolchain file: $(cat "$project/build.sh")"
  (cd "$project" && bash -e build.sh > build.log 2>&1) || fail "$variant: the README's commands failed: $(tail -n 20 "$project/build.log")"
  ! grep -q 'GLOB mismatch' "$project/build.log" || fail "$variant: the build prints a GLOB message"
  [ -f "$project/build/myapp_onefile.exe" ] || fail "$variant: no build/myapp_onefile.exe"
  # The example prints, so it asks for a console launcher, which a console shows the output of.
  headers=$(x86_64-w64-mingw32-objdump -p "$project/build/myapp_onefile.exe")
  grep -q '^Subsystem.*(Windows CUI)' <<< "$headers" || fail "$variant: the example's launcher is not a console program"
  (cd "$project" && expect_status "$runner" 0 build/myapp_onefile.exe one)
  grep -q 'myapp runs from .*myapp.dll with 2 arguments' "$project/run.out" ||
    fail "$variant: the application did not run: $(cat "$project/run.out" "$project/run.err")"
done
echo "readme_example_test: the README's CMake example configured, built and ran: ${variants[*]}"
