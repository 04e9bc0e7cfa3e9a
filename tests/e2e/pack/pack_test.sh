#!/usr/bin/env bash
# `korval-onefile pack` from end to end, as a user uses it: pack an application tree, run the result
# under Wine, look inside it with list, extract and verify, and pack again to the same bytes. The
# launcher's headers and resources are read by pefile, a PE reader written apart from ours.
#   pack_test.sh TOOL RUNNER.exe APP_DIR WORK_DIR SOURCE_DIR
set -euo pipefail
tool=$1 runner=$2 app=$3 work=$4 source=$5
fail() { echo "pack_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/tree/lib/deeper/still" "$work/tree/données"
cp "$app"/hello.dll "$app"/greeting.dll "$app"/hello.txt "$work/tree/"
printf 'π\n' > "$work/tree/données/ünïcödé-名前.txt"
: > "$work/tree/lib/deeper/still/empty.bin"
head -c 100000 /dev/urandom > "$work/tree/lib/random.bin"

# Packing runs no other program: with nothing on PATH (no compiler, no linker, no windres) it works.
env -i PATH=/nonexistent "$tool" pack "$work/tree" --entry hello.dll -o "$work/first.exe" --product "Pack Test" \
  --version 1.2.3.4 --company "Pack Co." --quiet || fail "pack with an empty PATH failed"
# Into another directory under the same name: the output's name is part of the version resource.
mkdir -p "$work/again"
"$tool" pack "$work/tree" --entry hello.dll -o "$work/again/first.exe" --product "Pack Test" --version 1.2.3.4 \
  --company "Pack Co." > "$work/second.txt"
cmp -s "$work/first.exe" "$work/again/first.exe" || fail "two packs of the same inputs differ"
# The summary says what it packed at which level, which launcher it wrote, and which target directory
# the launcher uses, and how.
grep -qE 'first.exe: 6 files, .* at level 19, launcher ' "$work/second.txt" ||
  fail "the summary does not count the files or say the level: $(cat "$work/second.txt")"
grep -qxF 'GUI launcher loading the entry library hello.dll' "$work/second.txt" ||
  fail "the summary does not say which launcher: $(cat "$work/second.txt")"
mkdir -p "$work/one"; cp "$app/hello.dll" "$work/one/"
"$tool" pack "$work/one" --entry hello.dll -o "$work/one.exe" --console --level 3 --allow-missing greeting.dll \
  > "$work/one.txt" 2> /dev/null
grep -qE '^.*one.exe: 1 file, .* at level 3, ' "$work/one.txt" || fail "one file is not '1 file': $(cat "$work/one.txt")"
grep -qxF 'console launcher loading the entry library hello.dll' "$work/one.txt" ||
  fail "the summary does not say console: $(cat "$work/one.txt")"
grep -qF 'target directory {TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}: per run' "$work/second.txt" ||
  fail "the summary does not name the per-run default: $(cat "$work/second.txt")"
"$tool" pack "$work/tree" --entry hello.dll -o "$work/kept.exe" --target-dir '{CACHE_DIR}/Pack Test/{PRODUCT}' > "$work/kept.txt"
grep -qE '^target directory \{CACHE_DIR\}\\Pack Test\\\{PRODUCT\}\\[a-z2-7]{26}: persistent' "$work/kept.txt" ||
  fail "the summary does not name the persistent tree: $(cat "$work/kept.txt")"

# pefile: no warnings, the checksum it computes, sections contiguous in the file and in memory with
# nothing after the last one, SizeOfImage, the resource directory; then every version field, the icon
# group with its icons and the manifest (tests/host/read_resources.py, shared with the host tests).
lib=$(dirname "$(dirname "$tool")")/lib/korval-onefile
cat > "$work/expected.json" <<JSON
{"strings": {"CompanyName": "Pack Co.", "FileDescription": "Pack Test", "FileVersion": "1.2.3.4",
             "InternalName": "first", "OriginalFilename": "first.exe", "ProductName": "Pack Test",
             "ProductVersion": "1.2.3.4"},
 "version": [1, 2, 3, 4], "ico": "$lib/korval.ico", "manifest": "$lib/launcher.manifest"}
JSON
/usr/bin/python3 "$source/tests/host/read_resources.py" "$work/first.exe" "$work/expected.json" ||
  fail "pefile finds the launcher's resources wrong"
/usr/bin/python3 - "$work/first.exe" "$work/kept.exe" <<'PY' || fail "pefile finds the launcher's headers wrong"
import sys
import pefile
for path in sys.argv[1:]:
    pe = pefile.PE(path)
    problems = [f'warning: {w}' for w in pe.get_warnings()]
    if not pe.verify_checksum():
        problems.append(f'checksum {pe.OPTIONAL_HEADER.CheckSum:#x}, pefile computes {pe.generate_checksum():#x}')
    sections = pe.sections
    for before, section in zip(sections, sections[1:]):
        if section.SizeOfRawData and section.PointerToRawData != before.PointerToRawData + before.SizeOfRawData \
                and before.SizeOfRawData:
            problems.append(f'{section.Name} does not follow {before.Name} in the file')
        span = max(before.Misc_VirtualSize, before.SizeOfRawData)
        if section.VirtualAddress != (before.VirtualAddress + span + 0xFFF) & ~0xFFF:
            problems.append(f'{section.Name} does not follow {before.Name} in memory')
    last = sections[-1]
    if len(pe.__data__) != last.PointerToRawData + last.SizeOfRawData:
        problems.append('bytes after the last section')
    if pe.OPTIONAL_HEADER.SizeOfImage != (last.VirtualAddress + last.Misc_VirtualSize + 0xFFF) & ~0xFFF:
        problems.append(f'SizeOfImage {pe.OPTIONAL_HEADER.SizeOfImage:#x}')
    names = [s.Name.rstrip(b'\0') for s in sections]
    if names[-3:] != [b'.korval', b'.payload', b'.rsrc']:
        problems.append(f'sections {names}')
    resources = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    if resources.VirtualAddress != last.VirtualAddress or resources.Size != last.Misc_VirtualSize:
        problems.append('the resource directory does not describe .rsrc')
    for problem in problems:
        print(f'{path}: {problem}')
    if problems:
        sys.exit(1)
PY

# The payload starts on a page of the file (Wine maps it then instead of reading it whole at every
# process start), and the header checksum is the one the system computes (a second computation of
# our own, apart from pefile's).
python3 - "$work/first.exe" "$work/kept.exe" <<'PY' || fail "a launcher's payload is not on a page or its checksum is wrong"
import struct, sys
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    coff = struct.unpack_from('<I', data, 0x3C)[0] + 4
    count, optional_size = struct.unpack_from('<H', data, coff + 2)[0], struct.unpack_from('<H', data, coff + 16)[0]
    field = coff + 20 + 64
    sections = {}
    for k in range(count):
        at = coff + 20 + optional_size + 40 * k
        sections[data[at:at + 8].rstrip(b'\0')] = struct.unpack_from('<I', data, at + 20)[0]
    if sections[b'.payload'] % 4096:
        sys.exit(f'{path}: .payload at file offset {sections[b".payload"]:#x}')
    padded = data + b'\0' * (len(data) % 2)
    total = 0
    for i in range(0, len(padded), 2):
        if field <= i < field + 4:
            continue
        total += padded[i] | padded[i + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    total = ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF
    stored = struct.unpack_from('<I', data, field)[0]
    if stored != total:
        sys.exit(f'{path}: checksum {stored:#x}, computed {total:#x}')
PY

"$tool" verify "$work/first.exe" > "$work/verify.txt" || fail "verify refused a fresh pack: $(cat "$work/verify.txt")"
"$tool" list "$work/first.exe" > "$work/list.txt"
head -n 1 "$work/list.txt" | grep -q 'hello.dll' || fail "the entry library is not the first record"
grep -q 'ünïcödé-名前.txt' "$work/list.txt" || fail "list lacks the non-ASCII name"
"$tool" extract "$work/first.exe" --to "$work/extracted" > /dev/null
diff -r "$work/tree" "$work/extracted" > /dev/null || fail "extract does not give back the packed tree"

# Run it: the example prints its data file's first line and exits with the status it is given.
status_file=$work/status.txt
set +e
(cd "$work" && wine "$runner" --status-file status.txt first.exe "one arg" --exit 0xC0000005 > run.out 2> run.err)
set -e
[ "$(tr -d '\r\n' < "$status_file")" = 3221225477 ] || fail "exit status $(cat "$status_file"), expected 0xC0000005"
grep -q 'hello.txt: ' "$work/run.out" || fail "the application did not run: $(cat "$work/run.out" "$work/run.err")"
grep -q '<one arg>' "$work/run.out" || fail "the argument did not arrive"
echo "pack_test: packed, ran, listed, extracted, verified and repacked identically"
