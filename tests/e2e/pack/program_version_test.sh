#!/usr/bin/env bash
# An entry program's own version resource taken into its launcher's, read back under Wine through
# version.dll as Explorer shows it: every field when no option is given, each option overriding its
# field, --product-version's free text beside --version's numbers, and the product name in the
# persistent tree's path.
#   program_version_test.sh TOOL VERSION_INFO.exe VERSIONED_PROGRAM.exe CODE_PAGE_ENTRY.dll WORK_DIR
set -euo pipefail
tool=$1 reader=$2 program=$3 library=$4 work=$5
fail() { echo "program_version_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/program" "$work/library"
cp "$program" "$work/program/"
cp "$library" "$work/library/"
cd "$work"

expect() {  # expect EXE EXPECTED_LINES
  wine "$reader" "$1" > "$1.info" || fail "cannot read the version resource of $1"
  diff -u <(printf '%s\n' "$2") "$1.info" > "$1.diff" || fail "$1: version resource differs:
$(cat "$1.diff")"
}

"$tool" pack program --entry versioned_program.exe -o wrapped.exe --level 1 > wrapped.txt
expect wrapped.exe "CompanyName=Versioned Co.
FileDescription=A program with its own version
FileVersion=3.1.4.0
InternalName=wrapped
LegalCopyright=Copyright 2025 Versioned Co.
OriginalFilename=wrapped.exe
ProductName=Versioned Program
ProductVersion=3.1.4-rc2
Fixed=3.1.4.0"
grep -qxF "taken from the entry program's version resource: CompanyName, FileDescription, LegalCopyright, ProductName, version 3.1.4.0, ProductVersion" \
  wrapped.txt || fail "the summary does not say what was taken: $(cat wrapped.txt)"

# Each option overrides its own field; the numbers of --version make the ProductVersion text too.
"$tool" pack program --entry versioned_program.exe -o mine.exe --level 1 --quiet --product "Mine" --version 2.1 \
  --description "Mine too"
expect mine.exe "CompanyName=Versioned Co.
FileDescription=Mine too
FileVersion=2.1.0.0
InternalName=mine
LegalCopyright=Copyright 2025 Versioned Co.
OriginalFilename=mine.exe
ProductName=Mine
ProductVersion=2.1.0.0
Fixed=2.1.0.0"
"$tool" pack program --entry versioned_program.exe -o beta.exe --level 1 --quiet --version 2.1 --product-version "2.1-beta" \
  --company "Other Co."
expect beta.exe "CompanyName=Other Co.
FileDescription=A program with its own version
FileVersion=2.1.0.0
InternalName=beta
LegalCopyright=Copyright 2025 Versioned Co.
OriginalFilename=beta.exe
ProductName=Versioned Program
ProductVersion=2.1-beta
Fixed=2.1.0.0"
# --product-version for a library entry, which has no version resource to take.
"$tool" pack library --entry code_page_entry.dll -o library.exe --level 1 --quiet --version 1.2 --product-version "1.2 beta 3"
expect library.exe "FileDescription=library
FileVersion=1.2.0.0
InternalName=library
OriginalFilename=library.exe
ProductName=library
ProductVersion=1.2 beta 3
Fixed=1.2.0.0"

# The product name taken is {PRODUCT}'s value.
"$tool" pack program --entry versioned_program.exe -o kept.exe --level 1 --quiet --target-dir '{CACHE_DIR}/Acme/{PRODUCT}/{VERSION}'
"$tool" tree kept.exe > kept.tree
grep -qE '^\{CACHE_DIR\}\\Acme\\Versioned Program\\3\.1\.4\.0\\[a-z2-7]{26}$' kept.tree || fail "tree: $(cat kept.tree)"

# The launcher still runs its program.
wine wrapped.exe </dev/null > run.out 2>&1 || fail "wrapped.exe failed: $(cat run.out)"
grep -q '^acp=' run.out || fail "wrapped.exe did not run its program: $(cat run.out)"
echo "program_version_test: the program's fields taken, each option overriding its own"
