#!/usr/bin/env bash
# The README's CMake example exactly as written, against the unpacked package: its CMakeLists.txt and
# myapp.cpp taken from the README's text, configured and built with the README's commands (the
# toolchain file's and the package's paths pointed at the unpacked root, as the README says to), with
# the ICON line and without it; no GLOB message; the launcher runs under Wine.
#   readme_example_test.sh README.md ROOT ICON RUNNER.exe WORK_DIR
set -euo pipefail
readme=$1 root=$2 icon=$3 runner=$4 work=$5
fail() { echo "readme_example_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

# The fenced block after the marker <!-- readme-example: NAME -->.
example() {
  awk -v name="$1" '
    $0 == "<!-- readme-example: " name " -->" { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}

rm -rf "$work"; mkdir -p "$work"
unset KORVAL_ONEFILE_LIB_DIR
prefix=$root/usr
for variant in with-icon without-icon; do
  project=$work/$variant
  mkdir -p "$project"
  example CMakeLists.txt > "$project/CMakeLists.txt"
  example myapp.cpp > "$project/myapp.cpp"
  [ -s "$project/CMakeLists.txt" ] && [ -s "$project/myapp.cpp" ] || fail "the README's example blocks are missing"
  if [ "$variant" = with-icon ]; then
    cp "$icon" "$project/myapp.ico"
  else
    sed -i '/^  ICON /d' "$project/CMakeLists.txt"
  fi
  # The README's commands, with the package where this test unpacked it instead of /usr.
  # The root's path holds a blank, so the substituted paths are quoted.
  example build | sed -e "s|=/usr/lib/cmake/KorvalOnefile/\([^ ]*\)|=\"$prefix/lib/cmake/KorvalOnefile/\1\"|" \
    -e "s|^cmake -S . -B build |&\"-DCMAKE_PREFIX_PATH=$prefix\" |" > "$project/build.sh"
  grep -qF "CMAKE_TOOLCHAIN_FILE=\"$prefix/lib/cmake/KorvalOnefile/mingw-w64.cmake\"" "$project/build.sh" ||
    fail "the README's configure command names no toolchain file: $(cat "$project/build.sh")"
  (cd "$project" && bash -e build.sh > build.log 2>&1) || fail "$variant: the README's commands failed: $(tail -n 20 "$project/build.log")"
  ! grep -q 'GLOB mismatch' "$project/build.log" || fail "$variant: the build prints a GLOB message"
  [ -f "$project/build/myapp_onefile.exe" ] || fail "$variant: no build/myapp_onefile.exe"
  (cd "$project" && expect_status "$runner" 0 build/myapp_onefile.exe one)
  grep -q 'myapp runs from .*myapp.dll with 2 arguments' "$project/run.out" ||
    fail "$variant: the application did not run: $(cat "$project/run.out" "$project/run.err")"
done
echo "readme_example_test: the README's CMake example configured, built and ran, with and without ICON"
