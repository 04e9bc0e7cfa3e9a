#!/usr/bin/env bash
# pack --exclude from end to end: what the patterns match is left out (and never read or checked: a
# name Windows refuses and a link out of the folder in an excluded folder stop nothing), the summary
# counts it, and the launcher runs without it.
#   exclude_test.sh TOOL APP_DIR WORK_DIR
set -euo pipefail
tool=$1 app=$2 work=$3
fail() { echo "exclude_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/tree/lib/deep" "$work/tree/tests/unit" "$work/tree/build/obj"
cd "$work"
cp "$app"/hello.dll "$app"/greeting.dll "$app"/hello.txt tree/
printf 'kept\n' > tree/lib/keep.txt
printf 'debug' > tree/hello.pdb
printf 'debug' > tree/lib/deep/greeting.PDB
printf 'ar' > tree/lib/libx.a
printf 'test' > tree/tests/unit/t.txt
printf 'aux' > tree/tests/aux.txt        # a device name: Windows can hold no such file
ln -s /etc tree/tests/outside            # a link that leaves the folder
printf 'o' > tree/build/obj/a.o

"$tool" pack tree --entry hello.dll -o all.exe --level 1 > all.txt 2>&1 && fail "packed a device name: $(cat all.txt)"
"$tool" pack tree --entry hello.dll -o app.exe --level 1 --exclude '*.pdb' --exclude '**/*.a' --exclude 'tests/**' \
  --exclude build/ > app.txt || fail "pack failed: $(cat app.txt)"
grep -qxF 'left out by --exclude: 6 files, 20 B' app.txt || fail "the summary does not count what was left out: $(cat app.txt)"
"$tool" list app.exe | sed 's/^ *[0-9]*  //' > listed.txt
diff -u <(printf '%s\n' hello.dll greeting.dll hello.txt 'lib\keep.txt') <(head -n 4 listed.txt) > listed.diff ||
  fail "the launcher carries other files: $(cat listed.diff)"
grep -q '^4 files, ' listed.txt || fail "the launcher carries more: $(cat listed.txt)"
wine app.exe </dev/null > run.out 2>&1 || fail "app.exe failed: $(cat run.out)"
grep -q 'hello.txt: ' run.out || fail "the application did not run: $(cat run.out)"
echo "exclude_test: left out, counted, and the rest runs"
