#!/usr/bin/env bash
# The Windows ZIP, made with this cross build's CPack configuration and unzipped into a folder with a
# blank in its path: its layout, a korval-onefile.exe that needs no DLL beside it and runs from there,
# and the Debian package, made from the same build, without anything of it.
# The unzipped tool packs the example application with the launcher image beside it.
#   windows_zip_test.sh CPACK CPACK_CONFIG VERSION DEB_DIR WORK_DIR APP_DIR
set -euo pipefail
cpack=$1 config=$2 version=$3 debs=$4 work=$5 app=$6
fail() { echo "windows_zip_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/zip"
"$cpack" --config "$config" -G ZIP -B "$work/zip" > "$work/cpack.log" 2>&1 || fail "cpack failed: $(tail -n 20 "$work/cpack.log")"
zip=$work/zip/korval-onefile-$version-win64.zip
[ -f "$zip" ] || fail "no $(basename "$zip") in $work/zip: $(ls "$work/zip")"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/un zipped"

prefix="$work/un zipped/korval-onefile-$version-win64"
for file in bin/korval-onefile.exe lib/korval-onefile/launcher.exe lib/korval-onefile/korval.ico \
            lib/korval-onefile/launcher.manifest \
            lib/cmake/KorvalOnefile/KorvalOnefileConfig.cmake lib/cmake/KorvalOnefile/KorvalOnefileConfigVersion.cmake \
            lib/cmake/KorvalOnefile/KorvalOnefile.cmake lib/cmake/KorvalOnefile/KorvalOnefileEntry.cmake \
            lib/cmake/KorvalOnefile/mingw-w64.cmake include/korval/onefile_entry.h; do
  [ -e "$prefix/$file" ] || fail "the ZIP lacks $file"
done
# Nothing of the build's test programs: bin/ holds the tool alone, and nothing lies outside bin/,
# include/ (the entry library's header), lib/ and the licence files.
[ "$(ls "$prefix/bin")" = korval-onefile.exe ] || fail "the ZIP's bin/ holds more than the tool: $(ls "$prefix/bin")"
[ "$(LC_ALL=C ls "$prefix")" = "$(printf 'LICENSE\nTHIRD-PARTY-NOTICES\nbin\ninclude\nlib')" ] ||
  fail "the ZIP holds more than bin/, include/, lib/ and the licence files: $(ls "$prefix")"
# The licence and the notices beside the tool, as the source tree has them.
for file in LICENSE THIRD-PARTY-NOTICES; do
  cmp -s "$prefix/$file" "$(dirname "$0")/../../../$file" || fail "the ZIP's $file differs from the source tree's"
done

# Static: only DLLs that every Windows has, none of MinGW's runtime or libzstd.
imports=$(x86_64-w64-mingw32-objdump -p "$prefix/bin/korval-onefile.exe" | sed -n 's/^\tDLL Name: //p')
for dll in $imports; do
  case "${dll,,}" in kernel32.dll|msvcrt.dll|advapi32.dll|shell32.dll|user32.dll|ntdll.dll) ;;
    *) fail "korval-onefile.exe imports $dll, which is not beside it" ;;
  esac
done
(cd "$work" && wine "$prefix/bin/korval-onefile.exe" --version </dev/null >version.out 2>version.err) ||
  fail "the unzipped tool does not run: $(cat "$work/version.err")"
[ "$(tr -d '\r' < "$work/version.out")" = "korval-onefile $version" ] || fail "--version says $(cat "$work/version.out")"

mkdir -p "$work/app"; cp "$app/hello.dll" "$app/greeting.dll" "$work/app/"
(cd "$work" && wine "$prefix/bin/korval-onefile.exe" pack app --entry hello.dll -o packed.exe --quiet \
   </dev/null >pack.out 2>pack.err) || fail "the unzipped tool does not pack: $(cat "$work/pack.err")"
(cd "$work" && wine "$prefix/bin/korval-onefile.exe" verify packed.exe </dev/null >verify.out 2>verify.err) ||
  fail "the unzipped tool's launcher does not verify: $(cat "$work/verify.err")"

# Read by CMake on Linux, the ZIP's configuration says that it is the Windows package.
mkdir -p "$work/linux-project"
cat > "$work/linux-project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(linux_user NONE)
find_package(KorvalOnefile 0.1 CONFIG)
CMAKE
cmake -S "$work/linux-project" -B "$work/linux-project/build" -DCMAKE_PREFIX_PATH="$prefix" > "$work/linux.log" 2>&1 ||
  fail "configure failed: $(cat "$work/linux.log")"
tr -s ' \n' ' ' < "$work/linux.log" | grep -q 'is the Windows package of korval-onefile' ||
  fail "CMake on Linux is not told that the ZIP is for Windows: $(cat "$work/linux.log")"

! dpkg-deb -c "$debs"/korval-onefile_*.deb | grep -q 'korval-onefile\.exe$' || fail "the Debian package carries the Windows tool"
echo "windows_zip_test: $(basename "$zip") holds the static tool, the launcher image and the CMake configuration"
