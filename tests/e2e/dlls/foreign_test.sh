#!/usr/bin/env bash
# A DLL of another machine type: refused when the program needs it (in the tree, or only in a
# --dll-path folder, which says why it was passed over); passed over in a --dll-path folder when a
# later folder has the x86-64 one, which is then collected and runs; a warning for one that nothing
# loads at the start (a plugin), an error with --strict.
#   foreign_test.sh TOOL RUNNER.exe BUILT_DIR WORK_DIR
set -euo pipefail
tool=$1 runner=$2 built=$3 work=$4
fail() { echo "foreign_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"
source "$(dirname "$0")/trees.sh"

rm -rf "$work"; mkdir -p "$work"
cd "$work"
x86=$built/x86 x64=$built/x64

# Beside the program in the tree.
mkdir beside; cp "$built/uses_foreign.exe" "$x86/foreign.dll" beside/
pack_fails beside beside --entry uses_foreign.exe
grep -qx "korval-onefile: cannot pack 'beside/foreign.dll': it is a 32-bit x86 DLL, not an x86-64 one, and 'uses_foreign.exe' needs it: the program would not start" beside.err ||
  fail "the 32-bit DLL in the tree is not refused by name: $(cat beside.err)"

# Only in a --dll-path folder: passed over, so missing, and the line says why.
mkdir alone; cp "$built/uses_foreign.exe" alone/
pack_fails only-x86 alone --entry uses_foreign.exe --dll-path "$x86"
grep -qF "it needs foreign.dll, which is neither beside the program in the folder, nor a Windows system DLL, nor in a --dll-path folder ('$x86/foreign.dll' is a 32-bit x86 DLL)" only-x86.err ||
  fail "the passed-over DLL is not named: $(cat only-x86.err)"

# A later folder has the right one: taken from there, and the summary says what was passed over.
"$tool" pack alone --entry uses_foreign.exe -o later.exe --level 3 --dll-path "$x86" --dll-path "$x64" > later.summary ||
  fail "pack with the x86-64 DLL in a later folder failed"
grep -qxF "collected foreign.dll from $x64 ($(stat -c %s "$x64/foreign.dll") B)" later.summary ||
  grep -qE "^collected foreign\.dll from $x64 \([0-9.]+ KB(, .* with its debug sections)?\)$" later.summary ||
  fail "foreign.dll is not collected from the x86-64 folder: $(cat later.summary)"
grep -qxF "passed over '$x86/foreign.dll': a 32-bit x86 DLL" later.summary || fail "the summary does not name what it passed over: $(cat later.summary)"
expect_status "$runner" 42 later.exe later.exe

# A 32-bit DLL that nothing loads at the start: a warning; --strict: an error.
mkdir plugin plugin/plugins; cp "$built/uses_foreign.exe" "$x64/foreign.dll" plugin/; cp "$x86/foreign.dll" plugin/plugins/old.dll
"$tool" pack plugin --entry uses_foreign.exe -o plugin.exe --level 3 --quiet 2> plugin.err || fail "a foreign plugin failed the pack"
grep -qxF "korval-onefile: warning: 'plugins\\old.dll' is a 32-bit x86 DLL: the x86-64 program cannot load it" plugin.err ||
  fail "no warning of the foreign plugin: $(cat plugin.err)"
pack_fails plugin-strict plugin --entry uses_foreign.exe --strict
grep -qF "'plugins\\old.dll' is a 32-bit x86 DLL: the x86-64 program cannot load it (--strict)" plugin-strict.err ||
  fail "--strict did not refuse the foreign plugin: $(cat plugin-strict.err)"
echo "foreign_test: DLLs of another machine refused, passed over or warned of"
