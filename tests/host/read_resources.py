#!/usr/bin/env python3
"""Reads a PE image's resources with pefile, a reader written apart from ours, and compares them with
what the launcher should carry. Usage: read_resources.py IMAGE EXPECTED.json
EXPECTED.json: {"strings": {key: text}, "version": [a, b, c, d], "ico": path, "manifest": path}.
Prints one line per difference and exits 1 when there is any; exit 2 when pefile is missing."""
import json
import re
import struct
import sys

try:
    import pefile
except ImportError:
    print("pefile is not installed (Debian: python3-pefile)")
    sys.exit(2)

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def text(value):
    """pefile's text as a str. pefile turns each UTF-16 unit into a character of its own, so a
    surrogate pair arrives as two escapes ("\\ud834\\udd1e"); join them again (the launcher's texts
    hold no backslashes, so an escape cannot be part of the text itself)."""
    value = value.decode("utf-8") if isinstance(value, bytes) else value
    return re.sub(r"\\u(d[89ab][0-9a-f]{2})\\u(d[c-f][0-9a-f]{2})",
                  lambda m: (chr(int(m[1], 16)) + chr(int(m[2], 16))).encode("utf-16-le", "surrogatepass").decode("utf-16-le"),
                  value)


def main():
    pe = pefile.PE(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        expected = json.load(f)
    problems = [f"pefile warns: {warning}" for warning in pe.get_warnings()]

    # Version information: the fixed block's numbers, every string with its value, the translation.
    a, b, c, d = expected["version"]
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field, value in (("Signature", 0xFEEF04BD), ("StrucVersion", 0x10000), ("FileVersionMS", a << 16 | b),
                         ("FileVersionLS", c << 16 | d), ("ProductVersionMS", a << 16 | b),
                         ("ProductVersionLS", c << 16 | d), ("FileFlagsMask", 0x3F), ("FileFlags", 0),
                         ("FileOS", 0x40004), ("FileType", 1), ("FileSubtype", 0), ("FileDateMS", 0),
                         ("FileDateLS", 0)):
        if getattr(fixed, field) != value:
            problems.append(f"fixed block {field} is {getattr(fixed, field):#x}, not {value:#x}")
    tables, translations = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += info.StringTable
        elif info.Key == b"VarFileInfo":
            translations += [text(var.entry.get(b"Translation", b"")) for var in info.Var]
    if [text(table.LangID) for table in tables] != ["040904B0"]:
        problems.append(f"string tables {[table.LangID for table in tables]}, not one 040904B0")
    else:
        found = {text(key): text(value) for key, value in tables[0].entries.items()}
        if found != expected["strings"]:
            for key in sorted(set(found) | set(expected["strings"])):
                if found.get(key) != expected["strings"].get(key):
                    problems.append(f"{key}: {found.get(key)!r:.60} instead of {expected['strings'].get(key)!r:.60}")
    if translations != ["0x0409 0x04b0"]:
        problems.append(f"translations {translations}")

    # The resource tree: which types and IDs, each resource's bytes.
    resources = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for named in kind.directory.entries:
            for language in named.directory.entries:
                data = language.data.struct
                resources[(kind.id, named.id, language.id)] = pe.get_data(data.OffsetToData, data.Size)
    with open(expected["ico"], "rb") as f:
        ico = f.read()
    count = struct.unpack_from("<H", ico, 4)[0]
    entries = [struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i) for i in range(count)]
    want = {(RT_ICON, i + 1, 0x409) for i in range(count)} | {(RT_GROUP_ICON, 1, 0x409), (RT_VERSION, 1, 0x409),
                                                               (RT_MANIFEST, 1, 0x409)}
    if set(resources) != want:
        problems.append(f"resources {sorted(resources)}, not {sorted(want)}")
        return report(problems)

    group = resources[(RT_GROUP_ICON, 1, 0x409)]
    if struct.unpack_from("<HHH", group) != (0, 1, count) or len(group) != 6 + 14 * count:
        problems.append(f"group header {group[:6].hex()} ({len(group)} bytes) for {count} images")
        return report(problems)
    for i, (width, height, colours, _, planes, bits, size, offset) in enumerate(entries):
        g_width, g_height, g_colours, _, g_planes, g_bits, g_size, g_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        image = resources.get((RT_ICON, g_id, 0x409))
        # 0 stands for 256 pixels in both the file and the group.
        if (g_width or 256, g_height or 256) != (width or 256, height or 256):
            problems.append(f"image {i + 1}: group says {g_width}x{g_height}, file {width}x{height}")
        if g_colours != colours or (planes and g_planes != planes) or (bits and g_bits != bits) or not g_planes:
            problems.append(f"image {i + 1}: colours/planes/bits {g_colours}/{g_planes}/{g_bits}")
        if g_size != size or image != ico[offset:offset + size]:
            problems.append(f"image {i + 1}: ID {g_id} does not hold the file's {size} bytes")

    with open(expected["manifest"], "rb") as f:
        if resources[(RT_MANIFEST, 1, 0x409)] != f.read():
            problems.append("the manifest differs")
    return report(problems)


def report(problems):
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
