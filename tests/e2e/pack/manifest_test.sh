#!/usr/bin/env bash
# The manifest that pack writes into a launcher, read back by pefile and an XML parser: the default,
# --require-admin, --utf8, both, and the user's own with --manifest, byte for byte. Then what Wine shows
# of it: the ANSI code page of the process that runs an entry library (the launcher's own, whose
# manifest is the application's) and of an entry program (its own process, under its own manifest).
# And a program whose own manifest asks for administrator rights: its launcher must ask for them too.
#   manifest_test.sh TOOL CODE_PAGE_ENTRY.dll VERSIONED_PROGRAM.exe ADMIN_PROGRAM.exe WORK_DIR SOURCE_DIR
set -euo pipefail
tool=$1 entry=$2 program=$3 admin=$4 work=$5 source=$6
fail() { echo "manifest_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/library" "$work/program" "$work/admin"
cp "$entry" "$work/library/"
cp "$program" "$work/program/"
cp "$admin" "$work/admin/"
cd "$work"

# expect_manifest NAME "LEVEL CODEPAGE LONGPATH CONTROLS" PACK_OPTIONS...
expect_manifest() {
  local name=$1 parts
  read -r -a parts <<< "$2"
  shift 2
  "$tool" pack library --entry code_page_entry.dll -o "$name.exe" --level 1 "$@" > "$name.pack.txt" ||
    fail "$name: pack failed: $(cat "$name.pack.txt")"
  local same=()
  [ "${1:-}" != --manifest ] || same=("$2")
  /usr/bin/python3 "$source/read_manifest.py" "$name.exe" "${same[@]}" > "$name.manifest.txt" ||
    fail "$name: $(cat "$name.manifest.txt")"
  diff -u <(printf '%s\n' "root={urn:schemas-microsoft-com:asm.v1}assembly" "level=${parts[0]}" "codepage=${parts[1]}" \
                          "longpath=${parts[2]}" "controls=${parts[3]}") "$name.manifest.txt" > "$name.diff" ||
    fail "$name: the manifest differs: $(cat "$name.diff")"
}

expect_manifest default "asInvoker - true 6.0.0.0"
expect_manifest admin "requireAdministrator - true 6.0.0.0" --require-admin
expect_manifest utf8 "asInvoker UTF-8 true 6.0.0.0" --utf8
expect_manifest both "requireAdministrator UTF-8 true 6.0.0.0" --utf8 --require-admin
grep -qxF 'manifest: the default, with requireAdministrator and the UTF-8 code page' both.pack.txt ||
  fail "the summary does not say what the manifest asks: $(cat both.pack.txt)"
# The user's own replaces the default whole: what it leaves out is left out.
cat > own.manifest <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<!-- written by hand -->
<asmv1:assembly xmlns:asmv1="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <asmv3:application xmlns:asmv3="urn:schemas-microsoft-com:asm.v3">
    <asmv3:windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>
    </asmv3:windowsSettings>
  </asmv3:application>
</asmv1:assembly>
XML
expect_manifest own "- UTF-8 - -" --manifest own.manifest
grep -qxF "manifest 'own.manifest'" own.pack.txt || fail "the summary does not name the manifest: $(cat own.pack.txt)"

# What Wine shows: the code page of the process that runs the library.
acp() {  # acp EXE: the acp= line of its run
  wine "$1" </dev/null > "$1.out" 2> "$1.err" || fail "$1 failed: $(cat "$1.out" "$1.err")"
  sed -n 's/\r$//; s/^acp=//p' "$1.out"
}
[ "$(acp utf8.exe)" = 65001 ] || fail "--utf8: the library's code page is $(acp utf8.exe), not UTF-8 (65001)"
[ "$(acp own.exe)" = 65001 ] || fail "--manifest: the library's code page is $(acp own.exe), not UTF-8 (65001)"
plain=$(acp default.exe)
[ -n "$plain" ] && [ "$plain" != 65001 ] || fail "the default manifest gave code page '$plain'"
# A program entry runs in a process of its own, under its own manifest (this one has none).
"$tool" pack program --entry versioned_program.exe -o program-utf8.exe --level 1 --quiet --utf8
[ "$(acp program-utf8.exe)" = "$plain" ] ||
  fail "the launcher's manifest reached the program's process: code page $(acp program-utf8.exe)"

# CreateProcessW cannot raise the prompt for the program that asks for it: pack says so, unless the
# launcher asks first.
"$tool" pack admin --entry admin_program.exe -o admin.exe --level 1 --quiet 2> admin.err
grep -qxF "korval-onefile: warning: 'admin/admin_program.exe' asks for administrator rights in its manifest (requireAdministrator); a launcher without them cannot start it (error 740): pack with --require-admin" \
  admin.err || fail "no warning of the program's elevation: $(cat admin.err)"
"$tool" pack admin --entry admin_program.exe -o admin-elevated.exe --level 1 --quiet --require-admin 2> admin-elevated.err
[ ! -s admin-elevated.err ] || fail "a warning although the launcher asks for the rights: $(cat admin-elevated.err)"
echo "manifest_test: the default, the switches and the user's manifest read back; the code page as Wine shows it"
