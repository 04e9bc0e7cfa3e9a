"""The peers row (BENCH_ROWS=peers): the same applications packed by korval-onefile, by NSIS and by caxa,
started side by side under the same Wine in shuffled blocks. See README.md ("The peers").

Every contestant starts the same console entry (bench_console.exe: run_code stamps the time, then the
program writes the arguments it got and exits with the status it is asked for), through the driver's
`peer` mode, with the same arguments. The entry started directly from an installed copy of the tree is
the floor. The peers are installed here on demand, never by ./dev setup: NSIS from Debian's `nsis`
package (apt-get, as root), caxa from the npm registry into the build directory. A peer that cannot be
had is reported as such and the rest runs.

bench.py calls measure(bench, results) and prints table(results); `bench` is bench.py's own module,
whose helpers (cache, wine, paths, the reference trees) this file uses.
"""
import os
import random
import shutil
import statistics
import subprocess
import time

CONSOLE_ENTRY = "bench_console.exe"
# What every contestant is started with and must hand over unchanged: blanks, an empty argument,
# quotes, a trailing backslash and text beyond ASCII.
ARGUMENTS = ["--flag=1", "two words", "", 'say "hi"', "C:\\dir with space\\", "\u00e9t\u00e9 \u65e5\u672c"]
SIZE_HELD_FROM = 10 ** 8  # bytes of application from which sizes are held against the peers
SMALL_BLOCKS = 9  # the fewest blocks for an application below that size
STATUS = 0x12345678  # more than 8 and 16 bits: a launcher that cuts the status shows it
CAXA_VERSION = "3.0.1"
NSIS_STUB_TARGET = "amd64-unicode"  # this Wine runs 64-bit programs only (no wine32 on the machine)
# (key, the compressor line of the script, the name in the table)
NSIS_VARIANTS = (("nsis-lzma", "SetCompressor /SOLID lzma", "NSIS LZMA solid"),
                 ("nsis-zlib", "SetCompressor zlib", "NSIS zlib"))
NSIS_SCRIPT = r"""Unicode true
Target {target}
{compressor}
Name "korval bench {variant}"
OutFile "{output}"
RequestExecutionLevel user
SilentInstall silent
!include FileFunc.nsh
Section
  InitPluginsDir
  SetOutPath "$PLUGINSDIR\app"
  File /r "{tree}/*"
  ${{GetParameters}} $R0
  ExecWait '"$PLUGINSDIR\app\{entry}" $R0' $0
  SetOutPath "$EXEDIR"
  SetErrorLevel $0
SectionEnd
"""

b = None  # bench.py's module, set by measure()


def peers_folder():
    return os.path.join(b.cache, "peers")


# ---- the peers, installed on demand -----------------------------------------------------------------

def ensure_nsis():
    """makensis's path, or None and why not."""
    makensis = shutil.which("makensis")
    if makensis is None:
        if os.geteuid() != 0:
            return None, "makensis missing and not root to install Debian's nsis"
        b.log("installing Debian's nsis (apt-get) for the peers row")
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "nsis"]
        if subprocess.run(install, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
            subprocess.run(["apt-get", "update", "-qq"], env=environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            subprocess.run(install, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        makensis = shutil.which("makensis")
        if makensis is None:
            return None, "apt-get install nsis failed"
    stubs = "/usr/share/nsis/Stubs"
    for _, compressor, _ in NSIS_VARIANTS:
        stub = compressor.split()[-1] + ("_solid" if "/SOLID" in compressor else "")
        if not os.path.exists(os.path.join(stubs, f"{stub}-{NSIS_STUB_TARGET}")):
            return None, f"no {stub}-{NSIS_STUB_TARGET} stub in {stubs}"
    return makensis, None


def ensure_caxa():
    """(caxa's command, its Windows stub), or None and why not."""
    folder = os.path.join(peers_folder(), f"caxa-{CAXA_VERSION}")
    command = os.path.join(folder, "node_modules", ".bin", "caxa")
    stub = os.path.join(folder, "node_modules", "caxa", "stubs", "stub--win32--x64")
    if not (os.path.exists(command) and os.path.exists(stub)):
        if shutil.which("npm") is None:
            return None, "npm missing"
        b.log(f"installing caxa {CAXA_VERSION} from the npm registry into {folder}")
        os.makedirs(folder, exist_ok=True)
        result = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", "--no-save",
                                 f"caxa@{CAXA_VERSION}"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        if result.returncode != 0 or not os.path.exists(stub):
            lines = result.stderr.strip().splitlines()
            return None, f"npm install caxa@{CAXA_VERSION} failed: {lines[-1] if lines else '?'}"
    return (command, stub), None


# ---- the packed applications (cached; the pack time is kept beside each) ---------------------------

def packed(name, key, pack):
    """Runs pack(output) unless cached; returns (path, pack seconds or None)."""
    seconds_file = os.path.join(b.cache, name + ".seconds")

    def make(partial):
        output = partial + ".exe"  # the packers want (and Wine runs) a name that ends in .exe
        begin = time.perf_counter()
        pack(output)
        with open(seconds_file, "w") as f:
            f.write(f"{time.perf_counter() - begin:.3f}")
        os.rename(output, partial)

    path = b.cached(name, key, make)
    seconds = float(open(seconds_file).read()) if os.path.exists(seconds_file) else None
    return path, seconds


def console_tree(variant):
    """The reference tree with bench_console.exe as its entry instead of the entry library."""
    tree, tree_key = b.prepare_tree(variant)
    entry = os.path.join(b.programs, CONSOLE_ENTRY)
    key = b.sha256_of(entry, extra=tree_key.encode())

    def make(path):
        shutil.copytree(tree, path)
        os.remove(os.path.join(path, b.ENTRY))
        shutil.copyfile(entry, os.path.join(path, CONSOLE_ENTRY))

    return b.cached(f"tree-{variant}-console", key, make), key


def quiet(command, what):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed ({result.returncode}): {result.stdout.strip()[-400:]}")


def prepare_variant(variant, temp, nsis, caxa):
    """The contestants for one application (name -> exe, label, pack seconds, size; for a persistent
    launcher also start "first" or "warm" and trees(), the folders it keeps), the tree, and the peers that
    could not be had with why. nsis and caxa are ensure_nsis()'s and ensure_caxa()'s answers."""
    tree, tree_key = console_tree(variant)
    contestants = {"direct": {"exe": os.path.join(tree, CONSOLE_ENTRY), "label": "entry started directly"}}
    tool_key = b.launcher_key(tree_key)

    log_pack = lambda who: b.log(f"packing the {variant} application with {who} (cached after this)")

    def pack_korval(output):
        log_pack("korval-onefile")
        quiet([b.tool, "pack", tree, "--entry", CONSOLE_ENTRY, "-o", output, "--quiet"], "korval-onefile pack")

    exe, seconds = packed(f"peers-{variant}-korval.exe", tool_key, pack_korval)
    contestants["korval"] = {"exe": exe, "pack": seconds, "label": "korval-onefile, per run"}

    persistent_folder = f"korval_bench_peers_{variant}"
    template = "{TEMP}\\" + persistent_folder

    def pack_persistent(output):
        log_pack("korval-onefile (persistent)")
        quiet([b.tool, "pack", tree, "--entry", CONSOLE_ENTRY, "-o", output, "--quiet", "--target-dir", template],
              "korval-onefile pack --target-dir")

    exe, seconds = packed(f"peers-{variant}-persistent.exe", b.launcher_key(tree_key + template), pack_persistent)
    folder = os.path.join(temp, persistent_folder)
    trees = lambda: [folder] if os.path.isdir(folder) else []
    contestants["korval-first"] = {"exe": exe, "pack": seconds, "trees": trees, "start": "first",
                                   "label": "korval-onefile persistent, first start"}
    contestants["korval-warm"] = {"exe": exe, "trees": trees, "start": "warm",
                                  "label": "korval-onefile persistent, warm start"}

    skipped = {}
    nsis, why = nsis
    if nsis is None:
        skipped["nsis"] = why
    else:
        makensis_version = subprocess.run([nsis, "-VERSION"], capture_output=True, text=True).stdout.strip()
        for key, compressor, label in NSIS_VARIANTS:
            def pack_nsis(output, compressor=compressor, key=key, label=label):
                log_pack(label)
                script = output + ".nsi"
                with open(script, "w") as f:
                    f.write(NSIS_SCRIPT.format(target=NSIS_STUB_TARGET, compressor=compressor, variant=variant,
                                               output=output, tree=tree, entry=CONSOLE_ENTRY))
                try:
                    quiet([nsis, "-V2", script], "makensis")
                finally:
                    os.remove(script)

            try:
                exe, seconds = packed(f"peers-{variant}-{key}.exe",
                                      b.sha256_of(extra=(tree_key + makensis_version + compressor + NSIS_SCRIPT).encode()),
                                      pack_nsis)
                contestants[key] = {"exe": exe, "pack": seconds, "label": label}
            except RuntimeError as error:
                skipped[key] = str(error)
    caxa, why = caxa
    if caxa is None:
        skipped["caxa"] = why
    else:
        command, stub = caxa
        identifier = f"korval-bench-peers-{variant}"

        def pack_caxa(output):
            log_pack(f"caxa {CAXA_VERSION}")
            quiet([command, "--input", tree, "--output", output, "--stub", stub, "--no-include-node",
                   "--no-dedupe", "--identifier", identifier, "--", "{{caxa}}/" + CONSOLE_ENTRY], "caxa")

        try:
            exe, seconds = packed(f"peers-{variant}-caxa.exe",
                                  b.sha256_of(stub, extra=(tree_key + identifier + CAXA_VERSION).encode()), pack_caxa)
            trees = caxa_trees(temp, identifier)
            contestants["caxa-first"] = {"exe": exe, "pack": seconds, "trees": trees, "start": "first",
                                         "label": f"caxa {CAXA_VERSION}, first start"}
            contestants["caxa-warm"] = {"exe": exe, "trees": trees, "start": "warm",
                                        "label": f"caxa {CAXA_VERSION}, warm start"}
        except RuntimeError as error:
            skipped["caxa"] = str(error)
    for contestant in contestants.values():
        contestant["size"] = os.path.getsize(contestant["exe"])
    return tree, contestants, skipped


def caxa_trees(temp, identifier):
    """Where caxa unpacked: the folders named after the identifier somewhere under TEMP\\caxa."""
    def find():
        found = []
        for directory, subdirectories, _ in os.walk(os.path.join(temp, "caxa")):
            for name in list(subdirectories):
                if name == identifier:
                    found.append(os.path.join(directory, name))
                    subdirectories.remove(name)
        return found
    return find


# ---- runs -------------------------------------------------------------------------------------------

def snapshot(temp):
    """Every file under TEMP with its size."""
    files = {}
    for directory, _, names in os.walk(temp):
        for name in names:
            path = os.path.join(directory, name)
            try:
                files[path] = os.path.getsize(path)
            except OSError:
                pass
    return files


def run(contestant, temp, arguments_file):
    """One timed start: startup_ms (None if run_code never ran), total_ms, and what went wrong."""
    if contestant.get("start") == "first":
        for folder in contestant["trees"]():
            shutil.rmtree(folder, ignore_errors=True)
    before = snapshot(temp)
    # Not bench.wine(), which ends the bench: a peer that cannot even be started is a finding of the row.
    result = subprocess.run(["wine", b.program("bench_driver.exe"), "peer", b.windows_path(contestant["exe"]),
                             b.windows_path(arguments_file), str(STATUS), *ARGUMENTS], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    after = snapshot(temp)
    left = [path for path in after if path not in before]
    values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    if result.returncode != 0 or "exit_status" not in values:
        return {"startup": None, "total": None, "left_files": len(left),
                "left_bytes": sum(after[path] for path in left),
                "faults": [f"not started: {result.stderr.strip()[-80:]}"]}
    faults = []
    status = int(values["exit_status"])
    if status != STATUS:
        faults.append(f"status {status:#x}, not {STATUS:#x}")
    try:
        with open(arguments_file, "rb") as f:
            received = f.read().decode("utf-8", "replace").split("\0")[:-1]
    except OSError:
        received = None
    if received != ARGUMENTS:
        faults.append(f"arguments {received!r}")
    startup = values["startup_ms"]
    return {"startup": None if startup == "none" else float(startup), "total": float(values["total_ms"]),
            "left_files": len(left), "left_bytes": sum(after[path] for path in left), "faults": faults}


def data_bytes(tree):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)


def windows_temp():
    """The prefix's TEMP as a Linux path."""
    result = subprocess.run(["wine", "cmd", "/c", "echo %TEMP%"], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True)
    windows = result.stdout.strip().splitlines()[-1].strip()
    result = subprocess.run(["winepath", "-u", windows], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    return result.stdout.strip()


def measure(bench, results):
    global b
    b = bench
    runs = b.runs
    variants = os.environ.get("BENCH_PEERS", "small" if b.smoke else "small,large").split(",")
    temp = windows_temp()
    if not os.path.isdir(temp):
        raise SystemExit(f"bench: cannot find the Wine prefix's TEMP ({temp!r})")
    nsis = ensure_nsis()
    caxa = ensure_caxa()
    arguments_file = os.path.join(b.cache, "peers-arguments.bin")
    peers = results.setdefault("peers", {})
    for variant in variants:
        tree, contestants, skipped = prepare_variant(variant, temp, nsis, caxa)
        measured = {name: [] for name in contestants}
        # One untimed start of each: Wine's first load of each image, and the warm starts' trees.
        for name, contestant in contestants.items():
            b.log(f"peers, {variant}: warm-up of {contestant['label']}")
            run(contestant, temp, arguments_file)
        order = list(contestants)
        shuffler = random.Random(2812)
        # A block of the small application takes seconds, and its starts of a few hundred milliseconds
        # move with every other process on the machine: more blocks there.
        blocks = runs if data_bytes(tree) > SIZE_HELD_FROM else max(runs, b.fewest(SMALL_BLOCKS))
        for block in range(blocks):
            shuffler.shuffle(order)
            # A warm start needs the tree that a first start of the same launcher removes: run the
            # first start's removal only right before it, and put the tree back before a warm start.
            b.log(f"peers, {variant}: block {block + 1} of {blocks}: {', '.join(order)}")
            for name in order:
                contestant = contestants[name]
                if contestant.get("start") == "warm" and not contestant["trees"]():
                    run(contestant, temp, arguments_file)
                measured[name].append(run(contestant, temp, arguments_file))
        files = sum(len(fs) for _, _, fs in os.walk(tree))
        peers[variant] = {"files": files, "content": data_bytes(tree), "contestants": contestants, "runs": measured,
                          "skipped": skipped, "blocks": blocks}


# ---- the table --------------------------------------------------------------------------------------

# (peer, the launcher it is held against): the peer's time until run_code over this launcher's, block by
# block (both ran in the same block), the median of those; below 1.00 the peer started faster.
COMPARISONS = (("nsis-lzma", "korval"), ("nsis-zlib", "korval"), ("caxa-first", "korval"),
               ("caxa-first", "korval-first"), ("caxa-warm", "korval-warm"))
SHORT = {"direct": "entry directly", "korval": "korval per run", "korval-first": "korval persistent 1st",
         "korval-warm": "korval persistent warm", "nsis-lzma": "NSIS LZMA solid", "nsis-zlib": "NSIS zlib",
         "caxa-first": "caxa 1st start", "caxa-warm": "caxa warm start"}


def paired_ratio(runs, peer, ours, key):
    ratios = [p[key] / o[key] for p, o in zip(runs[peer], runs[ours]) if p[key] and o[key]]
    return statistics.median(ratios) if ratios else None


def median_of(values, key):
    present = [v[key] for v in values if v[key] is not None]
    return statistics.median(present) if present else None


def table(results, row, check):
    """The peers' lines in bench.py's table (row and check are its own)."""
    for variant, data in results["peers"].items():
        contestants, runs = data["contestants"], data["runs"]
        row(f"peers, {variant}: {data['files']} files, {data['content'] / 1e6:.1f} MB",
            f"{data['blocks']} blocks", "", "", "", "")
        for name, why in data["skipped"].items():
            row(f"    {name} not measured: {why}", "", "", "", "", "")
        start = {name: median_of(values, "startup") for name, values in runs.items()}
        floor = start["direct"]
        for name in contestants:
            if start[name] is None:
                row(f"  start, {SHORT[name]}", "never ran", "", "", "", "")
            elif name == "direct":
                row(f"  start, {SHORT[name]} (until run_code)", f"{start[name]:.0f} ms", "", "", "", "")
            else:
                row(f"  start, {SHORT[name]}", f"{start[name]:.0f} ms", f"direct {floor:.0f} ms" if floor else "",
                    f"{start[name] / floor:.2f}" if floor else "", "", "")
        for peer, ours in COMPARISONS:
            if peer not in contestants or ours not in contestants:
                continue
            ratio = paired_ratio(runs, peer, ours, "startup")
            if ratio is None:
                row(f"  {SHORT[peer]} / {SHORT[ours]}", "no ratio", "", "", "", "")
                continue
            row(f"  {SHORT[peer]} / {SHORT[ours]}", f"{start[peer]:.0f} ms", f"{start[ours]:.0f} ms",
                f"{ratio:.2f}", ">= 1.00", check(ratio >= 1.0))
        for name in contestants:
            last = runs[name][-1]
            total = median_of(runs[name], "total")
            row(f"    (info) until exit, {SHORT[name]}", f"{total:.0f} ms" if total is not None else "never",
                f"left {last['left_files']} files", f"{last['left_bytes'] / 1e6:.1f} MB", "", "")
        ours = contestants["korval"]
        for name, contestant in contestants.items():
            if name in ("direct", "korval", "korval-warm", "caxa-warm"):
                continue
            label = SHORT[name].replace(" 1st", "").replace(" start", "")
            ratio = contestant["size"] / ours["size"]
            # On the small application the executables' own code outweighs the data: the size is
            # held against the peers only on the large one.
            held = not name.startswith("korval") and data["content"] > SIZE_HELD_FROM
            row(f"  size, {label} / korval per run", f"{contestant['size'] / 1e6:.2f} MB",
                f"{ours['size'] / 1e6:.2f} MB", f"{ratio:.2f}", ">= 1.00" if held else "",
                check(ratio >= 1.0) if held else "")
            pack = contestant.get("pack")
            row(f"    (info) pack time, {label}", f"{pack:.1f} s" if pack else "?",
                f"korval {ours['pack']:.1f} s" if ours.get("pack") else "?", "", "", "")
        faults = {name: sorted({f for values in runs[name] for f in values["faults"]}) for name in contestants}
        bad = {name: found for name, found in faults.items() if found}
        row("  exit status and arguments", "as given" if not bad else f"{len(bad)} wrong", "", "", "", check(not bad))
        for name, found in bad.items():
            row(f"    {SHORT[name]}: {'; '.join(found)}", "", "", "", "", "")
