#!/usr/bin/env python3
"""Writes the Debian package's /usr/share/doc/korval-onefile/copyright in Debian's machine-readable
format from LICENSE and THIRD-PARTY-NOTICES, so that the package says exactly what those files say.

usage: debian_copyright.py LICENSE THIRD-PARTY-NOTICES OUTPUT

A section of THIRD-PARTY-NOTICES is a line "[Name]", lines "Key: value" up to a blank line, then its
licence text up to the next section. Its "In:" line says which binaries hold it; of those the Debian
package carries the launcher image and the Linux tool (the Windows tool is the ZIP's).
"""
import re
import sys

PACKAGED = [("launcher image", "usr/lib/korval-onefile/launcher.exe"), ("Linux tool", "usr/bin/korval-onefile")]


def sections(text):
    parts = re.split(r"^\[([^\]\n]+)\]\n", text, flags=re.M)
    for name, body in zip(parts[1::2], parts[2::2]):
        head, _, licence = body.partition("\n\n")
        fields = dict(line.split(": ", 1) for line in head.splitlines())
        yield name, fields, licence.strip("\n")


def formatted_text(text):
    """A licence text as a field's continuation lines: each line after one blank, empty lines as '.'."""
    return "\n".join(" " + line.rstrip() if line.strip() else " ." for line in text.splitlines())


def main(licence_path, notices_path, output_path):
    own = open(licence_path, encoding="utf-8").read().splitlines()
    holder = next(line for line in own if line.startswith("Copyright (c) "))[len("Copyright (c) "):]
    own_text = "\n".join(own[own.index(next(l for l in own if l.startswith("Copyright (c) "))) + 1:]).strip("\n")

    licences = {"Zlib": own_text}
    packaged = {path: [] for _, path in PACKAGED}
    for name, fields, text in sections(open(notices_path, encoding="utf-8").read()):
        short = fields["License"]
        # Two sections may share a licence's name with texts of their own (the two BSD texts).
        if short in licences and licences[short] != text and not short.startswith("GPL"):
            short = f"{short}-{name.replace(' ', '-')}"
        licences.setdefault(short, text)
        for what, path in PACKAGED:
            if what in fields["In"]:
                packaged[path].append((fields["Copyright"], short, name))

    out = ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
           "Upstream-Name: korval-onefile",
           "Comment: korval-onefile is under the Zlib licence. Its launcher image and its tool also hold",
           " code of others: the paragraphs below name the installed file and what it holds. Every",
           " launcher that 'korval-onefile pack' writes is a copy of the launcher image.",
           "",
           "Files: *",
           f"Copyright: {holder}",
           "License: Zlib",
           ""]
    for path, holders in packaged.items():
        out.append(f"Files: {path}")
        out.append("Copyright: " + "\n           ".join([holder] + [h for h, _, _ in holders]))
        out.append("License: " + " and ".join(["Zlib"] + [s for _, s, _ in holders]))
        out.append("Comment: holds " + ", ".join(n for _, _, n in holders) + " (see THIRD-PARTY-NOTICES)")
        out.append("")
    used = {"Zlib"} | {s for holders in packaged.values() for _, s, _ in holders}
    for short, text in licences.items():
        if short in used:
            out.append(f"License: {short}")
            out.append(formatted_text(text))
            out.append("")
    open(output_path, "w", encoding="utf-8").write("\n".join(out).rstrip("\n") + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
