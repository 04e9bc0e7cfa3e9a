#!/usr/bin/env python3
"""Writes a minimal 32-bit x86 DLL (PE32, machine 0x14C): headers and one empty section, which is all
that pack and the launcher read to tell its machine. The tests put it where an x86-64 DLL of the same
name belongs, as a build for the wrong architecture ends up in an application's folder.

    make_foreign_dll.py OUTPUT
"""
import struct
import sys

headers = bytearray(0x400)
headers[0:2] = b'MZ'
struct.pack_into('<I', headers, 0x3C, 0x80)
struct.pack_into('<I', headers, 0x80, 0x00004550)
coff = 0x84
# machine i386, one section, no symbols, 224-byte optional header; executable, 32-bit, DLL
struct.pack_into('<HHIIIHH', headers, coff, 0x14C, 1, 0, 0, 0, 224, 0x2102)
optional = coff + 20
struct.pack_into('<H', headers, optional, 0x10B)
struct.pack_into('<I', headers, optional + 28, 0x10000000)   # ImageBase
struct.pack_into('<II', headers, optional + 32, 0x1000, 0x200)  # SectionAlignment, FileAlignment
struct.pack_into('<HH', headers, optional + 40, 6, 0)        # OS version
struct.pack_into('<HH', headers, optional + 48, 6, 0)        # subsystem version
struct.pack_into('<II', headers, optional + 56, 0x2000, 0x400)  # SizeOfImage, SizeOfHeaders
struct.pack_into('<H', headers, optional + 68, 2)            # Subsystem: GUI
struct.pack_into('<I', headers, optional + 92, 16)           # NumberOfRvaAndSizes
section = optional + 224
struct.pack_into('<8sIIIIIIHHI', headers, section, b'.text', 0x10, 0x1000, 0x200, 0x400, 0, 0, 0, 0, 0x60000020)
with open(sys.argv[1], 'wb') as out:
    out.write(bytes(headers) + b'\xC3' + bytes(0x1FF))
