#!/usr/bin/env bash
# The tool as the Debian package installs it, used from a scratch root: the package's control fields
# and layout, then a pack with the installed tool and its installed launcher image (with nothing on
# PATH: pack runs no other program), run under Wine.
#   installed_tool_test.sh DEB_DIR ROOT VERSION RUNNER.exe VERSION_INFO.exe APP_DIR WORK_DIR
set -euo pipefail
debs=$1 root=$2 version=$3 runner=$4 reader=$5 app=$6 work=$7
fail() { echo "installed_tool_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

package=$(ls "$debs"/korval-onefile_*.deb)
[ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$package" Version), project $version"
depends=$(dpkg-deb -f "$package" Depends)
[[ ", $depends," == *", libzstd1"[\ ,]* ]] || fail "Depends lacks libzstd1: $depends"
# pack writes the launcher itself: no compiler, assembler, resource compiler or linker.
[[ "$depends" != *mingw* && "$depends" != *binutils* && "$depends" != *g++* ]] ||
  fail "Depends names a toolchain: $depends"

prefix=$root/usr
for file in bin/korval-onefile lib/korval-onefile/launcher.exe lib/korval-onefile/korval.ico \
            lib/korval-onefile/launcher.manifest \
            lib/cmake/KorvalOnefile/KorvalOnefileConfig.cmake lib/cmake/KorvalOnefile/KorvalOnefileConfigVersion.cmake \
            lib/cmake/KorvalOnefile/KorvalOnefile.cmake; do
  [ -e "$prefix/$file" ] || fail "the package lacks $file"
done
# The licence: Debian's machine-readable copyright file, each licence that a Files paragraph names
# written out in a paragraph of its own, the launcher image's among them (every packed application
# carries Zstandard's decoder and the mingw-w64 runtime's start-up code); and the notices beside it.
doc=$prefix/share/doc/korval-onefile
cmp -s "$doc/THIRD-PARTY-NOTICES" "$(dirname "$0")/../../../THIRD-PARTY-NOTICES" ||
  fail "the package's THIRD-PARTY-NOTICES is missing or differs from the source tree's"
python3 - "$doc/copyright" <<'PY' || fail "share/doc/korval-onefile/copyright: see above"
import sys
paragraphs = [p for p in open(sys.argv[1], encoding="utf-8").read().split("\n\n") if p.strip()]
def fields(paragraph):
    result, key = {}, None
    for line in paragraph.splitlines():
        if line.startswith((" ", "\t")):
            result[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            result[key] = value.strip()
    return result
parsed = [fields(p) for p in paragraphs]
assert parsed[0].get("Format") == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", parsed[0]
texts = {f["License"].split("\n")[0]: f["License"] for f in parsed if "Files" not in f and "License" in f}
files = {f["Files"]: f["License"].split(" and ") for f in parsed if "Files" in f}
for pattern, names in files.items():
    for name in names:
        assert name in texts and texts[name].count("\n") > 3, f"{pattern}: no text for {name}"
launcher = files.get("usr/lib/korval-onefile/launcher.exe", [])
assert "ZPL-2.1" in launcher and any("For Zstandard software" in texts[n] for n in launcher), launcher
assert "Zlib" in files.get("*", []), files
PY
tool=$prefix/bin/korval-onefile
[ "$("$tool" --version)" = "korval-onefile $version" ] || fail "--version says $("$tool" --version)"

rm -rf "$work"; mkdir -p "$work/elsewhere/bin"
cd "$work"
# Nothing may lead the installed tool back to the build tree.
unset KORVAL_ONEFILE_LIB_DIR

# The tool looks for its library relative to itself: a copy without one says where it looked.
cp "$tool" elsewhere/bin/
set +e
elsewhere/bin/korval-onefile pack "$app" --entry hello.dll -o lost.exe --quiet 2> lost.err
status=$?
set -e
[ "$status" = 2 ] || fail "a tool without its library exited $status"
grep -q "$work/elsewhere/lib/korval-onefile" lost.err || fail "the lone tool did not look beside itself: $(cat lost.err)"

env -i PATH=/nonexistent "$tool" pack "$app" --entry hello.dll -o hello.exe --product "Installed Hello" --version 2.1 \
  --company "Korval Test Co." --copyright "© 2025 Korval Test Co." > pack.out
grep -q '^hello.exe: 3 files' pack.out || fail "unexpected summary: $(cat pack.out)"
"$tool" list hello.exe | head -n 1 | grep -q 'hello.dll' || fail "list does not show the entry first"
"$tool" verify hello.exe > verify.out || fail "verify refused the launcher: $(cat verify.out)"

wine "$reader" hello.exe > info.txt
grep -qx 'CompanyName=Korval Test Co.' info.txt || fail "version resource: $(cat info.txt)"
grep -qx 'FileVersion=2.1.0.0' info.txt || fail "version resource: $(cat info.txt)"

expect_status "$runner" 3221225477 hello.exe "from the package" --exit 0xC0000005
grep -q '<from the package>' run.out || fail "the application did not run: $(cat run.out run.err)"
echo "installed_tool_test: the package's tool packed from $prefix, and the launcher ran under Wine"
