#!/usr/bin/env python3
"""Writes the benchmarks' reference application tree: a deterministic stand-in for what this launcher
carries in practice (an interpreter runtime with its DLLs, a standard library of sources and bytecode,
plugins, locales, icons and a few large data files).

    generate_tree.py large DIR    about 155 MB in about 3,000 files over a few hundred directories
    generate_tree.py small DIR    about 1 MB with the same mix, for scaling comparisons

The same variant always gives the same bytes (fixed seeds, Python's Mersenne Twister). The content is
synthetic but shaped like the real thing, so that Zstandard at level 19 with a 2^27 window gets about
the ratio it gets on real applications (3.5 to 3.9): text that is word salad over a Zipf-distributed
vocabulary, "code" made of literals from a skewed alphabet mixed with copies of recent bytes at short
and medium distances, pointer tables, zero-filled sections, and incompressible image and archive data.
The entry library is not part of the tree: the benchmark copies its own in.
"""
import bisect
import os
import random
import sys

VERSION = "1"  # bump when the output changes: the benchmark's cache keys on this file's bytes anyway


class Content:
    """Byte generators over one random stream."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        rng = self.rng
        syllables = ["ka", "to", "ri", "men", "sa", "lo", "ex", "un", "de", "qu", "ar", "in", "pro", "con",
                     "get", "set", "val", "str", "buf", "len", "map", "io", "os", "py", "ob", "ject", "type",
                     "re", "li", "st", "di", "ct", "tu", "ple", "ch", "ar", "nu", "mb", "er", "fo", "rm"]
        words = set()
        while len(words) < 6000:
            words.add("".join(rng.choice(syllables) for _ in range(rng.choice((1, 2, 2, 3, 3, 4)))))
        self.words = sorted(words)
        rng.shuffle(self.words)
        # Zipf: the word of rank r is drawn with weight 1 / (r + 2).
        self.word_weights = []
        total = 0.0
        for rank in range(len(self.words)):
            total += 1.0 / (rank + 2)
            self.word_weights.append(total)
        keywords = ["def", "return", "if", "else:", "for", "in", "import", "from", "class", "self", "None",
                    "True", "False", "and", "or", "not", "with", "as", "try:", "except", "raise", "=", "==",
                    "(", ")", "[", "]", ":", ",", ".", "+", "-", "*", "#", "\"\"\"", "'", "0", "1", "yield"]
        self.keywords = keywords
        # Literal bytes of machine code are far from uniform: a skewed alphabet with about 6 bits of
        # entropy per byte, applied to uniform random bytes with bytes.translate.
        weights = [1.0 / (rank + 4) for rank in range(256)]
        order = list(range(256))
        rng.shuffle(order)
        self.code_table = bytes(rng.choices(order, weights=weights, k=256))

    # ---- text ----
    def text(self, size, indent=True):
        rng = self.rng
        out = []
        length = 0
        while length < size:
            count = rng.randint(3, 12)
            words = rng.choices(self.words, cum_weights=self.word_weights, k=count)
            for i in range(rng.randint(0, 3)):
                words.insert(rng.randrange(len(words) + 1), rng.choice(self.keywords))
            line = ("    " * rng.choice((0, 1, 1, 2, 2, 3)) if indent else "") + " ".join(words) + "\n"
            out.append(line)
            length += len(line)
        return "".join(out).encode()[:size]

    # ---- binary ----
    def literals(self, count):
        return self.rng.randbytes(count).translate(self.code_table)

    def code(self, size, match_share=0.8, near=4096, far=262144):
        """Literal runs and copies of earlier bytes: match_share is about the share of copied bytes."""
        rng = self.rng
        out = bytearray(self.literals(min(size, 256)))
        random_value = rng.random
        randint = rng.randint
        literal_mean = 6
        match_mean = max(4, int(literal_mean * match_share / (1 - match_share)))
        while len(out) < size:
            if random_value() < 0.5:
                out += self.literals(randint(1, 2 * literal_mean))
            else:
                length = randint(4, 2 * match_mean - 4)
                limit = near if random_value() < 0.8 else far
                distance = randint(length, max(length, min(limit, len(out))))
                start = len(out) - distance
                out += out[start:start + length]
        del out[size:]
        return bytes(out)

    def pointer_table(self, size, base):
        rng = self.rng
        out = bytearray()
        value = base
        while len(out) < size:
            value += rng.choice((8, 16, 16, 24, 32, 48, 64, 128, 256, 1024))
            out += value.to_bytes(8, "little")
        return bytes(out[:size])

    def utf16_strings(self, size):
        text = self.text(size // 2 + 2, indent=False).replace(b"\n", b"\0")
        return text.decode().encode("utf-16-le")[:size]

    def noise(self, size):
        return self.rng.randbytes(size)

    def dll(self, size):
        """A PE-like image: header, code, read-only data with strings and pointer tables, data, relocs."""
        rng = self.rng
        parts = [b"MZ" + bytes(62) + b"PE\0\0" + self.literals(440) + bytes(512)]
        remaining = size - len(parts[0])
        code_size = int(remaining * 0.58)
        parts.append(self.code(code_size))
        rdata = int(remaining * 0.22)
        pieces = []
        while sum(map(len, pieces)) < rdata:
            kind = rng.random()
            piece = rng.randint(2048, 65536)
            if kind < 0.35:
                pieces.append(self.text(piece, indent=False).replace(b"\n", b"\0"))
            elif kind < 0.55:
                pieces.append(self.utf16_strings(piece))
            elif kind < 0.85:
                pieces.append(self.pointer_table(piece, 0x180000000 + rng.randrange(1 << 24)))
            else:
                pieces.append(self.code(piece, match_share=0.3))
        parts.append(b"".join(pieces)[:rdata])
        data = int(remaining * 0.12)
        parts.append(bytes(data // 2) + self.code(data - data // 2, match_share=0.8))
        used = sum(map(len, parts))
        parts.append(self.pointer_table(size - used, 0x1000))
        return b"".join(parts)[:size]

    def bytecode(self, size):
        """Compiled-module-like: a header, opcodes interleaved with names and constants."""
        rng = self.rng
        opcodes = self.code(size, match_share=0.7)
        out = bytearray(b"\xa7\x0d\x0d\x0a" + bytes(4) + rng.randbytes(8))
        at = 0
        while len(out) < size:
            run = rng.randint(8, 120)
            out += opcodes[at:at + run]
            at += run
            for word in rng.choices(self.words, cum_weights=self.word_weights, k=rng.randint(1, 3)):
                out += bytes((0xda, len(word))) + word.encode()
        return bytes(out[:size])

    def floats(self, size):
        """Model weights stored as 32-bit floats with 16 significant bits (bfloat16 widened)."""
        rng = self.rng
        high = rng.randbytes(size // 2).translate(self.code_table)
        low = rng.randbytes(size // 2)
        out = bytearray(size)
        out[2::4] = low[0::2][: len(out[2::4])]
        out[3::4] = bytes(0x3c + (b & 3) for b in high[0::2][: len(out[3::4])])
        return bytes(out)

    def png(self, size):
        return b"\x89PNG\r\n\x1a\n" + bytes(8) + b"IHDR" + self.noise(max(0, size - 20))


def lognormal_size(rng, median, low, high):
    return int(min(high, max(low, rng.lognormvariate(0, 0.9) * median)))


def plan(variant):
    """(relative path, kind, size) for every file of the variant, in a fixed order."""
    rng = random.Random(0x6B6F7276 if variant == "large" else 0x736D616C)
    scale = 1.0 if variant == "large" else 0.015
    files = []
    names = Content(7).words  # a fixed vocabulary for paths

    def name(k=1):
        return "_".join(rng.choice(names[:2000]) for _ in range(k))

    # The runtime: DLL-like binaries of 1 to 20 MB, then many small extension modules.
    big = [19.5, 14, 11, 8.5, 6.5, 5, 4.2, 3.6, 3, 2.6, 2.2, 2, 1.7, 1.5, 1.3, 1.2, 1.1, 1.05, 1.0]
    if variant == "large":
        for index, megabytes in enumerate(big):
            folder = "runtime" if index % 3 else "runtime/bin"
            files.append((f"{folder}/{name()}{index}.dll", "dll", int(megabytes * 880_000)))
    else:
        files.append(("runtime/core.dll", "dll", 330_000))
    packages = max(3, int(80 * scale))
    for p in range(packages):
        package = f"lib/{name()}{p}"
        modules = rng.randint(4, 24) if variant == "large" else rng.randint(2, 4)
        subpackages = [package] + [f"{package}/{name()}" for _ in range(rng.randint(0, 3))]
        for m in range(modules):
            folder = rng.choice(subpackages)
            module = f"{name()}{m}"
            source = lognormal_size(rng, 9000, 300, 120_000)
            files.append((f"{folder}/{module}.py", "text", source))
            files.append((f"{folder}/__pycache__/{module}.cpython-311.pyc", "bytecode", int(source * 0.8)))
        if rng.random() < 0.6:
            for e in range(rng.randint(1, 3)):
                files.append((f"{package}/_{name()}{e}.pyd", "dll", lognormal_size(rng, 90_000 if variant == "large" else 20_000, 20_000, 900_000)))
        if rng.random() < 0.3:
            files.append((f"{package}/py.typed", "text", 0))
    plugins = max(1, int(25 * scale))
    for p in range(plugins):
        folder = f"runtime/plugins/{name()}"
        for q in range(rng.randint(1, 3)):
            files.append((f"{folder}/{name()}{q}.dll", "dll", lognormal_size(rng, 150_000 if variant == "large" else 20_000, 30_000, 1_500_000)))
        files.append((f"{folder}/{name()}.json", "json", lognormal_size(rng, 2000, 200, 20_000)))
    for lang in range(max(2, int(40 * scale))):
        folder = f"share/locale/{rng.choice('abcdefghijklmnopqrstuvwxyz')}{rng.choice('abcdefghijklmnopqrstuvwxyz')}_{lang}/LC_MESSAGES"
        for d in range(rng.randint(2, 5)):
            files.append((f"{folder}/{name()}{d}.mo", "text", lognormal_size(rng, 6000, 500, 60_000)))
    for theme in range(max(1, int(6 * scale))):
        for size in (16, 24, 32, 48, 64, 128):
            folder = f"share/icons/theme{theme}/{size}x{size}"
            for i in range(int(rng.randint(6, 12) * max(scale, 0.3))):
                files.append((f"{folder}/{name()}{i}.png", "png", int(size * size * rng.uniform(0.15, 0.5))))
    for d in range(max(1, int(30 * scale))):
        folder = f"share/doc/{name()}"
        for i in range(rng.randint(1, 6)):
            files.append((f"{folder}/{name()}{i}.txt", "prose", lognormal_size(rng, 5000, 200, 80_000)))
    if variant == "large":
        files.append(("data/model.weights", "floats", 9_000_000))
        files.append(("data/resources.pak", "pak", 5_000_000))
        files.append(("data/unicode.dat", "table", 6_000_000))
    else:
        files.append(("data/unicode.dat", "table", 60_000))
    return files


def content_for(gen, kind, size):
    if kind == "dll":
        return gen.dll(size)
    if kind == "text":
        return gen.text(size)
    if kind == "prose":
        return gen.text(size, indent=False)
    if kind == "json":
        return gen.text(size).replace(b"    ", b"  \"")
    if kind == "bytecode":
        return gen.bytecode(size)
    if kind == "png":
        return gen.png(size)
    if kind == "floats":
        return gen.floats(size)
    if kind == "table":
        return gen.code(size, match_share=0.85, far=1 << 20)
    if kind == "pak":
        # Packed resources: compressed images (incompressible) between text and markup.
        parts = []
        while sum(map(len, parts)) < size:
            parts.append(gen.noise(gen.rng.randint(4000, 60000)) if gen.rng.random() < 0.5 else gen.text(gen.rng.randint(4000, 60000)))
        return b"".join(parts)[:size]
    raise ValueError(kind)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("large", "small"):
        sys.exit("usage: generate_tree.py large|small DIR")
    variant, root = sys.argv[1], sys.argv[2]
    if os.path.exists(root):
        sys.exit(f"generate_tree.py: {root} exists")
    gen = Content(0x5EED if variant == "large" else 0x5EEE)
    seen = set()
    total = 0
    count = 0
    for relative, kind, size in plan(variant):
        if relative.lower() in seen:
            continue
        seen.add(relative.lower())
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content_for(gen, kind, size)
        with open(path, "wb") as out:
            out.write(data)
        total += len(data)
        count += 1
    directories = sum(len(d) for _, d, _ in os.walk(root))
    print(f"{variant}: {count} files, {directories} directories, {total} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
