#!/usr/bin/env bash
# The README's quick start as written: the package installed where its first command installs it,
# under /usr (in a private mount namespace over an overlay, as private_usr.sh does for the CMake
# example), its pack command run unchanged on a program built the common way (mingw-w64, linked
# dynamically against the compiler's runtime, a DLL of its own, a data folder) laid out as
# app/myapp.exe, and its launcher run under Wine: the runtime DLLs collected from the folders the
# README names, the program's output and status back.
#   readme_quick_start_test.sh README.md ROOT BUILT_DIR RUNNER.exe WORK_DIR
set -euo pipefail
readme=$1 root=$2 built=$3 runner=$4 work=$5
fail() { echo "readme_quick_start_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"
source "$(dirname "$0")/readme_blocks.sh"
source "$(dirname "$0")/private_usr.sh"
enter_private_namespace readme_quick_start_test "$@"

rm -rf "$work"; mkdir -p "$work"
unset KORVAL_ONEFILE_LIB_DIR
install_under_usr readme_quick_start_test "$root/usr" "$work"
cd "$work"
mkdir -p app/data
cp "$built/program.exe" app/myapp.exe
cp "$built/own.dll" app/
echo "hello from the program's data" > app/data/greeting.txt

# The install is what install_under_usr did; the run goes through the runner, which reads the whole
# status under Wine. The pack command in between runs as written.
example quick-start > quick-start.sh
grep -q '^apt-get install ./korval-onefile_.*\.deb$' quick-start.sh || fail "no install command: $(cat quick-start.sh)"
grep -q '^wine myapp-onefile.exe' quick-start.sh || fail "no run command: $(cat quick-start.sh)"
sed -e '/^apt-get install /d' -e '/^wine /d' quick-start.sh > pack.sh
grep -q '^korval-onefile pack ' pack.sh || fail "no pack command: $(cat quick-start.sh)"
bash -e pack.sh > pack.out 2> pack.err || fail "the README's pack command failed: $(cat pack.out pack.err)"
[ ! -s pack.err ] || fail "the README's pack command warned: $(cat pack.err)"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  grep -q "^collected $dll from " pack.out || fail "$dll was not collected: $(cat pack.out)"
done

expect_status "$runner" 0 myapp-onefile.exe myapp-onefile.exe
for line in "data: hello from the program's data" "threads 10" "caught: across the DLL"; do
  grep -qxF "$line" <(tr -d '\r' < run.out) || fail "the launcher did not run the program: $(cat run.out run.err)"
done
echo "readme_quick_start_test: the README's quick start installed, packed and ran"
