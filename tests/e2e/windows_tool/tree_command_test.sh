#!/usr/bin/env bash
# korval-onefile.exe tree under Wine, as an application's uninstaller or its user runs it: where a
# persistent launcher keeps its tree for this user, how large it is once a start has unpacked it, a
# removal refused while the application runs from it, and then the tree, its lock, its staging and
# what its starts moved aside removed, a read-only file included, and nothing else in the folder (a
# later start of another build retires this one's tree by itself, so the other build's here is made
# by hand).
#   tree_command_test.sh TOOL.exe LINUX_TOOL PROBE.dll WORK_DIR
set -euo pipefail
built=$1 linux=$2 probe=$3 work=$4
fail() { echo "tree_command_test: $*" >&2; exit 1; }

# win NAME ARGS...: the Windows tool, its output in NAME.out and NAME.err (Unix line ends), its status
# in $status. Never through a pipe (see windows_tool_test.sh).
win() {
  local name=$1; shift
  set +e
  wine "$built" "$@" </dev/null >"$name.out" 2>"$name.err"
  status=$?
  set -e
  sed -i 's/\r$//' "$name.out" "$name.err"
}

rm -rf "$work"; mkdir -p "$work/app/data"
cd "$work"
cp "$probe" app/probe.dll
printf 'notes\n' > app/data/notes.txt
template='{CACHE_DIR}/korval-tree-test/{PRODUCT}'
"$linux" pack app --entry probe.dll -o app.exe --level 1 --quiet --product "Tree Test" --target-dir "$template"
identity=$("$linux" tree app.exe | head -n 1 | sed 's/.*\\//')

win before tree app.exe
[ "$status" = 0 ] || fail "tree failed: $(cat before.err)"
tree=$(head -n 1 before.out)
case "$tree" in
  *'\AppData\Local\korval-tree-test\Tree Test\'"$identity") ;;
  *) fail "the tree is not in the user's local application data: $tree" ;;
esac
[ "$(sed -n 2p before.out)" = "not unpacked: no start of it has run yet for this user, or the tree was removed" ] ||
  fail "a tree that no start made: $(cat before.out)"
folder=$(winepath -u "${tree%\\*}" 2>/dev/null)
folder=${folder%/}
rm -rf "$folder"

wine app.exe --read-only 'data\notes.txt' </dev/null > first.out 2>&1 || fail "app.exe failed: $(cat first.out)"
grep -q 'read-only data\\notes.txt=yes' first.out || fail "the tree's file was not made read-only: $(cat first.out)"
[ -d "$folder/$identity" ] || fail "no tree at $folder/$identity after a start"
win sized tree app.exe
# The library, the data file and the launcher's marker.
sed -n 2p sized.out | grep -qE '^3 files, ' || fail "tree does not count the tree's files: $(cat sized.out)"

# While the application runs from the tree (a warm start holds its lock until its process ends), the
# removal is refused and touches nothing.
mkfifo line
exec 3<>line
wine app.exe --ready-file "Z:${work//\//\\}\\ready" --read-line <line > held.out 2>&1 &
held=$!
for _ in $(seq 300); do [ -e ready ] && break; sleep 0.1; done
[ -e ready ] || fail "the held instance never got going: $(cat held.out)"
win refused tree --remove app.exe
[ "$status" = 2 ] || fail "removed while the application runs (status $status): $(cat refused.out)"
[ "$(wc -l < refused.err)" = 1 ] || fail "the refusal is not one line: $(cat refused.err)"
grep -qF "korval-onefile: cannot remove the tree of 'app.exe': the application runs from its tree, or a start is unpacking it (its lock $tree.lock is held); end it first" \
  refused.err || fail "the refusal does not say why: $(cat refused.err)"
[ -e "$folder/$identity/probe.dll" ] && [ -e "$folder/$identity.lock" ] || fail "the refused removal touched the tree"
echo done >&3
wait "$held" || fail "the held instance failed: $(cat held.out)"
exec 3>&-

# What a start leaves or moves aside is this tree's too; another build's tree, its lock and anything
# else in the folder are not.
mkdir -p "$folder/$identity.staging/part" "$folder/$identity.trash-1-1" "$folder/abcdefghijklmnopqrstuvwxyz/x"
: > "$folder/abcdefghijklmnopqrstuvwxyz.lock"
printf 'x' > "$folder/$identity.staging/part/file"
printf 'y' > "$folder/$identity.trash-1-1/file"
printf 'mine' > "$folder/notes.txt"
ls "$folder" | sort > others.txt
win removed tree --remove app.exe
[ "$status" = 0 ] || fail "the removal failed: $(cat removed.err)"
grep -qE "^removed .*\\\\$identity \(3 files, [0-9.]+ [KM]?B\), its lock, its staging and 1 moved aside by its starts$" removed.out ||
  fail "the removal does not say what it removed: $(cat removed.out)"
ls "$folder" | sort > left.txt
grep -v "^$identity" others.txt | diff -u - left.txt > left.diff || fail "the removal took the wrong entries: $(cat left.diff)"
[ "$(wc -l < left.txt)" = 3 ] || fail "the other build's tree or the user's file is gone: $(cat left.txt)"

win again tree --remove app.exe
[ "$status" = 0 ] || fail "a second removal failed: $(cat again.err)"
[ "$(cat again.out)" = "nothing to remove: no tree at $tree" ] || fail "a second removal says: $(cat again.out)"
# The next start unpacks it again, as a first start.
wine app.exe </dev/null > after.out 2>&1 || fail "app.exe after the removal failed: $(cat after.out)"
[ -e "$folder/$identity/probe.dll" ] || fail "no new tree after the removal"
rm -rf "$folder"
echo "tree_command_test: the tree found, measured, kept while in use and removed alone"
