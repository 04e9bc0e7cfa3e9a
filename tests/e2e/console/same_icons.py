#!/usr/bin/env python3
"""The icons of a program and of the launcher that wraps it are the same, group and images, read by
pefile; a launcher of an entry library (third argument) shows another icon, the default one.
Usage: same_icons.py PROGRAM.exe LAUNCHER.exe OTHER_LAUNCHER.exe"""
import sys

import pefile

RT_ICON, RT_GROUP_ICON = 3, 14


def icons(path):
    pe = pefile.PE(path)
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id not in (RT_ICON, RT_GROUP_ICON):
            continue
        for named in kind.directory.entries:
            language = named.directory.entries[0]
            data = language.data.struct
            found[(kind.id, named.id)] = pe.get_data(data.OffsetToData, data.Size)
    return found


program, launcher, other = (icons(path) for path in sys.argv[1:4])
groups = [key for key in program if key[0] == RT_GROUP_ICON]
if not groups:
    sys.exit("the program has no icon group")
program_images = sorted(data for (kind, _), data in program.items() if kind == RT_ICON)
launcher_images = sorted(data for (kind, _), data in launcher.items() if kind == RT_ICON)
if program_images != launcher_images:
    sys.exit(f"the launcher's {len(launcher_images)} icon images are not the program's {len(program_images)}")
if launcher_images == sorted(data for (kind, _), data in other.items() if kind == RT_ICON):
    sys.exit("the library launcher shows the program's icon too: the test tells nothing")
print(f"same_icons: {len(launcher_images)} images carried over")
