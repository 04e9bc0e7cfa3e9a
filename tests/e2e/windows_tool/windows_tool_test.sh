#!/usr/bin/env bash
# korval-onefile.exe under Wine, checked against the Linux tool: launchers byte for byte equal, the same
# list and verify output, trees extracted whole (non-ASCII names too), and one-line errors.
#   windows_tool_test.sh TOOL.exe LINUX_TOOL APP_DIR WORK_DIR LAUNCHER_FILES
# (APP_DIR: the example's hello.dll and greeting.dll; LAUNCHER_FILES: the launcher image, icon and manifest, which the
# Windows tool finds in lib\korval-onefile beside its bin folder, as the ZIP lays them out)
# Every output of the Windows tool goes to a file, never through a pipe: a Wine service started by the
# first program would hold a pipe open and the reader would wait for it.
set -euo pipefail
built=$1 linux=$2 app=$3 work=$4 files=$5
fail() { echo "windows_tool_test: $*" >&2; exit 1; }

# win NAME ARGS...: runs the Windows tool in $work with stdout and stderr in NAME.out and NAME.err,
# its line ends made Unix ones, and its status in $status.
win() {
  local name=$1; shift
  set +e
  (cd "$work" && wine "$exe" "$@" </dev/null >"$name.out" 2>"$name.err")
  status=$?
  set -e
  sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
}
# lin NAME ARGS...: the same with the Linux tool.
lin() {
  local name=$1; shift
  set +e
  (cd "$work" && "$linux" "$@" </dev/null >"$name.out" 2>"$name.err")
  status=$?
  set -e
}
expect_ok() {
  [ "$status" = 0 ] || fail "$1 failed with status $status: $(cat "$work/$1.err")"
}
# One line on stderr, "korval-onefile: ...", status 2, and nothing on stdout.
expect_one_line_failure() {
  local name=$1 says=$2
  [ "$status" = 2 ] || fail "$name: status $status, expected 2"
  [ "$(wc -l < "$work/$name.err")" = 1 ] || fail "$name: stderr is not one line: $(cat "$work/$name.err")"
  grep -q "^korval-onefile: .*$says" "$work/$name.err" || fail "$name: stderr does not say '$says': $(cat "$work/$name.err")"
  [ ! -s "$work/$name.out" ] || fail "$name: wrote to stdout: $(cat "$work/$name.out")"
}

rm -rf "$work"; mkdir -p "$work/tree/lib/deeper" "$work/tree/données" "$work/tree/empty"
mkdir -p "$work/tool/bin" "$work/tool/lib/korval-onefile"
cp "$built" "$work/tool/bin/korval-onefile.exe"
cp "$files/launcher.exe" "$files/korval.ico" "$files/launcher.manifest" "$work/tool/lib/korval-onefile/"
exe=$work/tool/bin/korval-onefile.exe
cd "$work"
cp "$app/hello.dll" tree/app.dll
cp "$app/greeting.dll" tree/
# The same tree without greeting.dll, which pack collects from a folder of its own, named in another
# case than the import names it, as Windows would find it.
mkdir -p "runtime dlls"; cp "$app/greeting.dll" "runtime dlls/GREETING.dll"
head -c 70000 /dev/urandom > tree/random.bin
printf 'π\n' > tree/données/ünïcödé-名前.txt
printf 'emoji outside the BMP: \xf0\x9f\x98\x80\n' > "tree/lib/$(printf '\xf0\x9f\x98\x80').txt"
: > tree/lib/deeper/empty.bin
# Compressible and incompressible runs, enough for more than one compression job.
{ for i in $(seq 1 40000); do echo "line $i of a compressible file"; done; head -c 300000 /dev/urandom; } > tree/lib/mixed.bin

win version --version; expect_ok version
lin version-linux --version
cmp -s version.out version-linux.out || fail "--version differs: $(cat version.out) / $(cat version-linux.out)"
win help --help; expect_ok help
for command in pack list extract verify; do
  grep -q "^ *$command " help.out || fail "--help does not list $command: $(cat help.out)"
done

# The same launcher from both tools, byte for byte, whatever the options; the output name (part of the
# version resource, so the same for both, in folders of their own) and the directory are non-ASCII, so
# the wide command line must arrive as UTF-8.
pack_cases=(
  "default|"
  "fast-no-checksum|--level 3 --no-checksum"
)
for row in "${pack_cases[@]}"; do
  name=${row%%|*}; read -r -a options <<< "${row#*|}"
  mkdir -p "windows-$name" "linux-$name"
  win "pack-$name" pack tree --entry app.dll -o "windows-$name/läunch-名前.exe" "${options[@]}"; expect_ok "pack-$name"
  lin "pack-$name-linux" pack tree --entry app.dll -o "linux-$name/läunch-名前.exe" "${options[@]}"
  # The same warnings (with the system's separator) and, stderr being a file, no progress line.
  [ "$(tr '\\' / < "pack-$name.err")" = "$(cat "pack-$name-linux.err")" ] ||
    fail "pack $name: stderr differs from the Linux tool's: $(cat "pack-$name.err")"
  cmp "windows-$name/läunch-名前.exe" "linux-$name/läunch-名前.exe" ||
    fail "pack $name: the Windows tool's launcher differs from the Linux tool's"
done
cp "windows-default/läunch-名前.exe" launcher.exe
# Over an existing output: the staged file replaces it (MoveFileExW's replace).
win pack-again pack tree --entry app.dll -o "windows-default/läunch-名前.exe" --level 3 --no-checksum --quiet
expect_ok pack-again
cmp -s "windows-default/läunch-名前.exe" "linux-fast-no-checksum/läunch-名前.exe" ||
  fail "a pack over an existing output did not replace it"
cp launcher.exe "windows-default/läunch-名前.exe"

win list list "windows-default/läunch-名前.exe"; expect_ok list
lin list-linux list launcher.exe
cmp -s list.out list-linux.out || fail "list differs from the Linux tool's: $(diff list.out list-linux.out)"
grep -q 'données\\ünïcödé-名前.txt' list.out || fail "list lacks the non-ASCII name: $(cat list.out)"

win verify verify launcher.exe; expect_ok verify
lin verify-linux verify launcher.exe
cmp -s verify.out verify-linux.out || fail "verify differs from the Linux tool's: $(cat verify.out) / $(cat verify-linux.out)"

# Paths that start with '/' are paths, not options, under Wine as on Linux: the tool takes Unix-style
# options only, on both systems.
win list-absolute list "$work/launcher.exe"; expect_ok list-absolute
cmp -s list-absolute.out list-linux.out || fail "list of an absolute path: $(cat list-absolute.out list-absolute.err)"
win verify-absolute verify "$work/launcher.exe"; expect_ok verify-absolute
win extract-absolute extract "$work/launcher.exe" --to "$work/extracted-absolute"; expect_ok extract-absolute
diff -r -x empty tree extracted-absolute > /dev/null || fail "extract of an absolute path does not give back the tree"
win slash-option list /h; expect_one_line_failure slash-option "cannot list '/h': no such file"

# Into a new directory, and into an existing empty one, which the staged tree replaces.
mkdir into-empty
for target in extracted-名前 into-empty; do
  win "extract-$target" extract "windows-default/läunch-名前.exe" --to "$target"; expect_ok "extract-$target"
  # The empty directory is not carried (a block holds files only).
  diff -r -x empty tree "$target" > /dev/null || fail "extract into $target does not give back the tree"
done

# Failures: one line, status 2, and nothing left behind, no staging file or directory either.
mkdir full; : > full/kept
# A folder whose pack gives no warning, so that its failure is the one line on stderr.
mkdir small; cp tree/app.dll tree/greeting.dll small/
# A launcher damaged inside its payload, 300 bytes into the block.
python3 "$(dirname "$0")/../payload/blocks.py" edit launcher.exe damaged.exe --set 300 "$(printf 'damage damage' | od -An -tx1 | tr -d ' \n')"
# The last field "same": the Linux tool says the same, byte for byte (paths with '/' for '\\').
error_cases=(
  "missing-file|list nope.qoz|cannot list 'nope.qoz': no such file||same"
  "missing-file-verify|verify nope.qoz|cannot verify 'nope.qoz': no such file||same"
  "folder|list tree|cannot list 'tree': it is a folder, not a file||same"
  "device|list NUL|cannot list 'NUL': it is a device, not a file||"
  "extract-into-full|extract launcher.exe --to full|not an empty directory||same"
  "pack-missing-entry|pack tree --entry nope.dll -o never.exe|no such entry|never.exe|same"
  "pack-into-missing-folder|pack small --entry app.dll -o nowhere/never.exe|cannot pack 'nowhere|nowhere|"
  "not-a-block|list tree/random.bin|cannot list 'tree/random.bin': it is not a korval-onefile launcher||same"
  "pack-a-file|pack tree/random.bin --entry app.dll -o never.exe|it is a file; pack takes the application's folder|never.exe|same"
  "output-inside|pack tree --entry app.dll -o tree/app.exe|cannot pack 'tree/app.exe': the output is inside 'tree'|tree/app.exe|same"
  "damaged|extract damaged.exe --to never|attached data|never|"
  "device-output|pack tree --entry app.dll -o con.exe|cannot pack 'con.exe': Windows cannot start a program of that name|con.exe|same"
  "entry-in-another-case|pack tree --entry APP.DLL -o never.exe|no such entry (did you mean 'app.dll'?)|never.exe|same"
  "output-in-a-missing-folder|pack tree --entry app.dll -o nowhere/never.exe|its folder 'nowhere' is missing|nowhere|same"
)
for row in "${error_cases[@]}"; do
  IFS='|' read -r name arguments says absent same <<< "$row"
  read -r -a arguments <<< "$arguments"
  win "$name" "${arguments[@]}"
  expect_one_line_failure "$name" "$says"
  [ -z "$absent" ] || [ ! -e "$absent" ] || fail "$name: left $absent behind"
  if [ -n "$same" ]; then
    lin "$name-linux" "${arguments[@]}"
    [ "$(tr '\\' / < "$name.err")" = "$(cat "$name-linux.err")" ] ||
      fail "$name: the tools say different things: $(cat "$name.err") / $(cat "$name-linux.err")"
  fi
done
[ -z "$(find . -maxdepth 1 -name '.*' ! -name . -print -quit)" ] || fail "a staging file was left behind: $(ls -A)"
[ "$(ls full)" = kept ] || fail "extract into a full directory touched it"

# pack the same tree with both tools, its missing DLL collected from a --dll-path folder: the launchers
# are the same bytes, per run and persistent, with non-ASCII texts and output names.
compare_pack_outputs() {
  cp -r tree lacking; rm lacking/greeting.dll
  # The same output name: it is part of the version resource.
  mkdir -p pack-windows pack-linux
  win pack pack lacking --entry app.dll -o pack-windows/app.exe --product "Pack Test" --version 1.2.3.4 --quiet \
    --dll-path "runtime dlls"
  expect_ok pack
  lin pack-linux pack lacking --entry app.dll -o pack-linux/app.exe --product "Pack Test" --version 1.2.3.4 --quiet \
    --dll-path "runtime dlls"
  cmp pack-windows/app.exe pack-linux/app.exe || fail "pack: the Windows tool's launcher differs from the Linux tool's"
  win list-packed list pack-windows/app.exe
  grep -q '  GREETING.dll$' list-packed.out || fail "pack did not collect GREETING.dll: $(cat list-packed.out)"
  local kept=(lacking --entry app.dll --product "Café ✓" --company "Ünïcödé Co." --target-dir '{CACHE_DIR}/Ünï/{PRODUCT}'
              --level 5 --quiet --dll-path "runtime dlls")
  win pack-kept pack "${kept[@]}" -o "pack-windows/grüße.exe"
  expect_ok pack-kept
  lin pack-kept-linux pack "${kept[@]}" -o "pack-linux/grüße.exe"
  cmp "pack-windows/grüße.exe" "pack-linux/grüße.exe" || fail "pack: the persistent launchers differ"
}

compare_pack_outputs

# extract makes the folders above its target that are missing.
win extract-parents extract "windows-default/läunch-名前.exe" --to "néw/deeper/out"; expect_ok extract-parents
diff -r -x empty tree "néw/deeper/out" > /dev/null || fail "extract into missing folders does not give back the tree"

echo "windows_tool_test: launchers equal to the Linux tool's, listed, verified, extracted, errors in one line"
