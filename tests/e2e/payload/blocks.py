#!/usr/bin/env python3
"""Test payload blocks that the host tool will not write: damaged copies of a good block, and blocks
around a hand-made record stream, alone or in place of a packed launcher's own.

  blocks.py edit IN OUT [--truncate N|P%] [--set OFFSET HEXBYTES]... [--or OFFSET HEXBYTE]...
      A copy of IN, cut to its first N bytes (or P percent of them), then with bytes replaced at
      OFFSET, or one byte's bits set (an OFFSET below 0 counts from the end: -8 is the trailer).
      IN is a block, or a launcher that pack wrote: then OUT is that launcher with its block edited
      in place in its payload section, whose virtual size (the block's length to the launcher)
      follows a cut.

  blocks.py stream OUT PART...
      A block whose frame holds exactly the record stream made of the PARTs, in order:
        --record NAME FILE   a whole record: name, size, the file's bytes
        --name NAME          a name alone (the stream goes on with whatever follows)
        --end                the end marker
        --fill COUNT HEXBYTE COUNT copies of one byte
      NAME is UTF-8 with backslashes between components; it is stored as UTF-16LE.

  blocks.py replace LAUNCHER OUT PART...
      A copy of LAUNCHER, a launcher that pack wrote, whose payload section holds the block of
      "stream" instead of its own; the block must fit in the section's stored bytes (pack the
      launcher with a file that does not compress to make room).

The frame is made of raw (stored) blocks, so the stream's bytes are exactly what this script wrote,
with the header the packer uses: descriptor 0x00 (no content size, no checksum), window 2^27.
"""
import struct
import sys

MAX_BLOCK = 128 * 1024


def frame_of(stream):
    out = bytearray(b"\x28\xb5\x2f\xfd\x00\x88")
    chunks = [stream[i:i + MAX_BLOCK] for i in range(0, len(stream), MAX_BLOCK)] or [b""]
    for index, chunk in enumerate(chunks):
        last = 1 if index == len(chunks) - 1 else 0
        header = (len(chunk) << 3) | (0 << 1) | last  # block type 0: raw
        out += header.to_bytes(3, "little") + chunk
    return bytes(out)


def block_of(stream):
    frame = frame_of(stream)
    block = b"QOZ" + frame + b"\x00\x00"
    return block + struct.pack("<Q", len(block))


def name_bytes(name):
    return name.encode("utf-16-le") + b"\x00\x00"


def stream_of(parts):
    stream = bytearray()
    i = 0
    while i < len(parts):
        part = parts[i]
        if part == "--record":
            with open(parts[i + 2], "rb") as f:
                content = f.read()
            stream += name_bytes(parts[i + 1]) + struct.pack("<Q", len(content)) + content
            i += 3
        elif part == "--name":
            stream += name_bytes(parts[i + 1])
            i += 2
        elif part == "--end":
            stream += b"\x00\x00"
            i += 1
        elif part == "--fill":
            stream += bytes([int(parts[i + 2], 16)]) * int(parts[i + 1])
            i += 3
        else:
            sys.exit(f"blocks.py: unknown part {part!r}")
    return bytes(stream)


def payload_section(image):
    """Where a launcher's payload section is: the file offset of its header's virtual size, the offset
    and size of its stored bytes, and the virtual size, which is the length of the block the launcher
    reads from the stored bytes' start."""
    pe, = struct.unpack_from("<I", image, 0x3C)
    count, = struct.unpack_from("<H", image, pe + 6)
    optional, = struct.unpack_from("<H", image, pe + 20)
    for i in range(count):
        at = pe + 24 + optional + 40 * i
        if image[at:at + 8].rstrip(b"\0") == b".payload":
            virtual_size, raw_size, raw_offset = struct.unpack_from("<I4xII", image, at + 8)
            return at + 8, raw_offset, raw_size, virtual_size
    sys.exit("blocks.py: the launcher has no .payload section")


def into_launcher(image, block):
    """The launcher image with block at the start of its payload section and the section's virtual
    size set to the block's length; nothing else moves."""
    length_at, offset, capacity, _ = payload_section(image)
    if len(block) > capacity:
        sys.exit(f"blocks.py: a block of {len(block)} bytes does not fit the payload section's {capacity}")
    image = bytearray(image)
    image[offset:offset + len(block)] = block
    struct.pack_into("<I", image, length_at, len(block))
    return bytes(image)


def edited(block, options):
    block = bytearray(block)
    i = 0
    while i < len(options):
        if options[i] == "--truncate":
            keep = options[i + 1]
            if keep.endswith("%"):
                keep = len(block) * int(keep[:-1]) // 100
            del block[int(keep):]
            i += 2
        elif options[i] in ("--set", "--or"):
            offset = int(options[i + 1])
            if offset < 0:
                offset += len(block)
            value = bytes.fromhex(options[i + 2])
            if options[i] == "--or":
                value = bytes([block[offset] | value[0]])
            block[offset:offset + len(value)] = value
            i += 3
        else:
            sys.exit(f"blocks.py: unknown option {options[i]!r}")
    return bytes(block)


def edit(source, output, options):
    with open(source, "rb") as f:
        data = f.read()
    if data[:2] == b"MZ":
        _, offset, _, length = payload_section(data)
        data = into_launcher(data, edited(data[offset:offset + length], options))
    else:
        data = edited(data, options)
    with open(output, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) >= 3 and argv[0] == "edit":
        edit(argv[1], argv[2], argv[3:])
    elif len(argv) >= 2 and argv[0] == "stream":
        with open(argv[1], "wb") as f:
            f.write(block_of(stream_of(argv[2:])))
    elif len(argv) >= 3 and argv[0] == "replace":
        with open(argv[1], "rb") as f:
            image = f.read()
        with open(argv[2], "wb") as f:
            f.write(into_launcher(image, block_of(stream_of(argv[3:]))))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
