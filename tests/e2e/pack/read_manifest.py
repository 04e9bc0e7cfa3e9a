#!/usr/bin/env python3
"""Reads the manifest (RT_MANIFEST 1) of a PE image with pefile and an XML parser, both written apart
from ours, and prints what the loader takes from it, one "name=value" line each:
  root={namespace}assembly  level=<requestedExecutionLevel>  codepage=<activeCodePage>
  longpath=<longPathAware>  controls=<Common-Controls version>
A part the manifest lacks is printed as "-". With SAME, the manifest must be that file's bytes. Exit 1
when pefile warns, the XML does not parse or the bytes differ, 2 when pefile is missing.
Usage: read_manifest.py IMAGE [SAME]"""
import sys
import xml.etree.ElementTree as ElementTree

try:
    import pefile
except ImportError:
    print("pefile is not installed (Debian: python3-pefile)")
    sys.exit(2)

RT_MANIFEST = 24


def main():
    pe = pefile.PE(sys.argv[1])
    if pe.get_warnings():
        print("pefile warns:", pe.get_warnings())
        return 1
    found = [language.data.struct
             for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if kind.id == RT_MANIFEST
             for named in kind.directory.entries if named.id == 1
             for language in named.directory.entries]
    if len(found) != 1:
        print(f"{len(found)} manifests with ID 1")
        return 1
    data = pe.get_data(found[0].OffsetToData, found[0].Size)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "rb") as f:
            if f.read() != data:
                print(f"the manifest is not the bytes of {sys.argv[2]}")
                return 1
    root = ElementTree.fromstring(data)

    def first(local, attribute=None):
        for element in root.iter():
            if element.tag.rsplit("}", 1)[-1] == local:
                return element.get(attribute) if attribute else (element.text or "").strip()
        return "-"

    controls = "-"
    for identity in root.iter("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity"):
        if identity.get("name") == "Microsoft.Windows.Common-Controls":
            controls = identity.get("version")
    print(f"root={root.tag}")
    print(f"level={first('requestedExecutionLevel', 'level')}")
    print(f"codepage={first('activeCodePage')}")
    print(f"longpath={first('longPathAware')}")
    print(f"controls={controls}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
