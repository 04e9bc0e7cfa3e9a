#!/usr/bin/env bash
# `korval-onefile pack` from end to end, as a user uses it: pack an application tree, run the result
# under Wine, look inside it with list, extract and verify, and pack again to the same bytes.
#   pack_test.sh TOOL RUNNER.exe APP_DIR WORK_DIR
set -euo pipefail
tool=$1 runner=$2 app=$3 work=$4
fail() { echo "pack_test: $*" >&2; exit 1; }

rm -rf "$work"; mkdir -p "$work/tree/lib/deeper/still" "$work/tree/données"
cp "$app"/hello.dll "$app"/greeting.dll "$app"/hello.txt "$work/tree/"
printf 'π\n' > "$work/tree/données/ünïcödé-名前.txt"
: > "$work/tree/lib/deeper/still/empty.bin"
head -c 100000 /dev/urandom > "$work/tree/lib/random.bin"

"$tool" pack "$work/tree" --entry hello.dll -o "$work/first.exe" --product "Pack Test" --version 1.2.3.4 --quiet
# Into another directory under the same name: the output's name is part of the version resource.
mkdir -p "$work/again"
"$tool" pack "$work/tree" --entry hello.dll -o "$work/again/first.exe" --product "Pack Test" --version 1.2.3.4 > "$work/second.txt"
cmp -s "$work/first.exe" "$work/again/first.exe" || fail "two packs of the same inputs differ"
# The summary says which target directory the launcher uses, and how.
grep -qF 'target directory {TEMP}\onefile_{PID}_{TIME_US}_{RANDOM}: per run' "$work/second.txt" ||
  fail "the summary does not name the per-run default: $(cat "$work/second.txt")"
"$tool" pack "$work/tree" --entry hello.dll -o "$work/kept.exe" --target-dir '{CACHE_DIR}/Pack Test/{PRODUCT}' > "$work/kept.txt"
grep -qE '^target directory \{CACHE_DIR\}\\Pack Test\\\{PRODUCT\}\\[a-z2-7]{26}: persistent' "$work/kept.txt" ||
  fail "the summary does not name the persistent tree: $(cat "$work/kept.txt")"

# The version resource carries the product name and version text (UTF-16LE in the resource data).
python3 - "$work/first.exe" <<'PY' || fail "version resource lacks the product name or version"
import sys
data = open(sys.argv[1], 'rb').read()
for text in ('Pack Test', '1.2.3.4', 'ProductName', 'FileVersion', 'ProductVersion'):
    if text.encode('utf-16-le') not in data:
        sys.exit(f'missing {text}')
PY

# The payload starts on a page of the file (Wine maps it then instead of reading it whole at every
# process start), and the header checksum, rewritten after the move, is the one the system computes.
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
