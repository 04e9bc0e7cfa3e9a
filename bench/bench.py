#!/usr/bin/env python3
"""The benchmarks: a launcher carrying the reference application measured against what the machine
allows for the same work, each comparison made side by side in one run. See README.md.

    bench.py BUILD_DIR      (run by `./dev bench`, with the Wine server up and WINEPREFIX set)

Environment: BENCH_RUNS (default 3) repetitions of each timed row, BENCH_PACK_RUNS (default 3) of the
pack row, BENCH_ROWS (default "all", else a comma list of startup,pack,packsmall,program,memory,size,persistent,peers,sweep,
progress,job) to run fewer, BENCH_PEERS (default "small,large") the applications of the peers row.
BENCH_SMOKE=1: a quick run that shows that the bench still measures and prints its table (./dev test
--long runs it), its figures no measurement: every repetition once, one block of the peers row, the
persistent row on the small application only; by default the rows that need no large application
(size, packsmall, program, sweep, persistent, peers, job) and the small application for the peers row.
"""
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

import peers

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HISTORY = 1 << 27  # the decoder's window: the history it keeps whatever the payload
# The unpacker's pieces in flight: 256 of 64 KiB of content and a 1,024-unit name each.
PIECES = 256 * (65536 + 2048 + 16)
MIB = 1 << 20

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
tool = os.path.join(build, "bin", "korval-onefile")
programs = os.path.join(build, "target", "bench", "bin")
cache = os.path.join(build, "bench-cache")
smoke = os.environ.get("BENCH_SMOKE") == "1"
runs = 1 if smoke else int(os.environ.get("BENCH_RUNS", "3"))
pack_runs = 1 if smoke else int(os.environ.get("BENCH_PACK_RUNS", "3"))
rows = set(os.environ.get("BENCH_ROWS", "size,packsmall,program,sweep,persistent,peers,job" if smoke else "all").split(","))
if "all" in rows:
    rows = {"startup", "pack", "memory", "size", "persistent", "program", "peers", "sweep", "progress", "job"}


def fewest(count):
    """The fewest repetitions of a row whose single runs move with the machine's load: one in a smoke run."""
    return 1 if smoke else count
ENTRY = "bench_entry.dll"
PROGRAM_ENTRY = "bench_program.exe"
PACK_LEVEL = 19      # korval-onefile's default level
PACK_WINDOW_LOG = 27  # the block format's window
PACK_JOB_SIZE = 32 << 20  # the block writer's job size
# The persistent launcher's tree goes beside the launcher in the cache, where a cold start's tree can be
# removed natively between runs (a Windows deletion of the large tree takes Wine 12 to 20 s).
PERSISTENT_FOLDER = "korval_bench_persistent"
PERSISTENT_TEMPLATE = "{PROGRAM_DIR}\\" + PERSISTENT_FOLDER
# The progress row's pair is packed at a low level: it compares the window's cost on the same unpack,
# and a level-19 pack of the large tree takes minutes where this takes seconds.
PROGRESS_LEVEL = 3


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def sha256_of(*paths, extra=b""):
    digest = hashlib.sha256(extra)
    for path in paths:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    return digest.hexdigest()


def cached(name, key, make):
    """Runs make(path) unless cache/name was made with the same key; returns the path."""
    path = os.path.join(cache, name)
    key_file = path + ".key"
    if os.path.exists(path) and os.path.exists(key_file) and open(key_file).read() == key:
        return path
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
    partial = path + ".partial"
    if os.path.isdir(partial):
        shutil.rmtree(partial)
    elif os.path.exists(partial):
        os.remove(partial)
    make(partial)
    os.rename(partial, path)
    with open(key_file, "w") as f:
        f.write(key)
    return path


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(*arguments, environment=None, env=None):
    """Runs a Windows program; returns its "key=value" lines as a dict of lists. environment: variables
    added for it (Wine hands the Linux environment on to Windows programs); env: its whole environment."""
    if env is None and environment is not None:
        env = {**os.environ, **environment}
    result = subprocess.run(["wine", *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    values = {}
    for line in result.stdout.splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            values.setdefault(key.strip(), []).append(value.strip())
    if result.returncode != 0:
        sys.exit(f"bench: {' '.join(arguments)} failed ({result.returncode}): {result.stderr.strip()}")
    return values


def processor_seconds():
    """Processor time so far of this script's ended children and of the Wine server, which does much of
    a Wine program's file work in a process of its own."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = used.ru_utime + used.ru_stime
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            continue
    return total


def timed(command, stdin=None, stdout=subprocess.DEVNULL):
    begin = time.perf_counter()
    subprocess.run(command, check=True, stdin=stdin, stdout=stdout)
    return time.perf_counter() - begin


def timed_with_peak(command, stdout=subprocess.DEVNULL):
    """Seconds and the peak resident memory in bytes of one run of command. The peak is the process's
    own VmHWM, read while it runs: the rusage of a child forked from this script starts from the
    script's own high-water mark, which Linux keeps across exec."""
    begin = time.perf_counter()
    process = subprocess.Popen(command, stdout=stdout)
    peak = 0
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]) * 1024)
        except OSError:
            pass
        time.sleep(0.002)
    seconds = time.perf_counter() - begin
    if process.returncode != 0:
        sys.exit(f"bench: {command[0]} failed with {process.returncode}")
    return seconds, peak


# ---- the reference trees, their launchers, blocks and streams (made once, cached) ----------------

def pe_sections(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    header = int.from_bytes(data[0x3C:0x40], "little")
    count = int.from_bytes(data[header + 6:header + 8], "little")
    optional = int.from_bytes(data[header + 20:header + 22], "little")
    table = header + 24 + optional
    sections = {}
    for i in range(count):
        entry = data[table + 40 * i:table + 40 * (i + 1)]
        name = entry[:8].rstrip(b"\0").decode()
        sections[name] = (int.from_bytes(entry[16:20], "little"), int.from_bytes(entry[20:24], "little"))
    return sections  # name -> (raw size, raw offset)


def extract_block(exe, out):
    """The payload block from a launcher's .payload section; the section is padded, so its end is found
    as the trailer: the 8 bytes at offset V that hold V, after two zero bytes."""
    raw_size, raw_offset = pe_sections(exe)[".payload"]
    with open(exe, "rb") as f:
        f.seek(raw_offset)
        section = f.read(raw_size)
    assert section[:3] == b"QOZ", "no payload block in the .payload section"
    for end in range(len(section), 13, -1):
        at = end - 8
        if int.from_bytes(section[at:end], "little") == at and section[at - 2:at] == b"\0\0":
            with open(out, "wb") as f:
                f.write(section[:end])
            return
    sys.exit(f"bench: no block trailer in {exe}")


def prepare_tree(variant):
    entry = os.path.join(programs, ENTRY)
    generator = os.path.join(HERE, "generate_tree.py")
    tree_key = sha256_of(generator, entry, extra=variant.encode())

    def make_tree(path):
        log(f"generating the {variant} reference tree")
        subprocess.run([sys.executable, generator, variant, path], check=True)
        shutil.copyfile(entry, os.path.join(path, ENTRY))

    return cached(f"tree-{variant}", tree_key, make_tree), tree_key


# The launcher image built without the child's job (bench/CMakeLists.txt), with the image's companions.
NO_JOB_LIBRARY = os.path.join(build, "target", "bench", "lib-no-job")


def launcher_key(tree_key, library=os.path.join(build, "lib", "korval-onefile")):
    library_files = sorted(os.path.join(d, f) for d, _, fs in os.walk(library) for f in fs)
    return sha256_of(tool, *library_files, extra=tree_key.encode())


def copy_launcher(exe, name):
    # Wine runs a launcher by its .exe name only.
    launcher = os.path.join(cache, name)
    if not os.path.exists(launcher) or os.path.getmtime(launcher) < os.path.getmtime(exe):
        shutil.copyfile(exe, launcher)
    return launcher


def prepare(variant):
    tree, tree_key = prepare_tree(variant)
    exe_key = launcher_key(tree_key)

    def make_exe(path):
        log(f"packing the {variant} reference tree (level {PACK_LEVEL}; about a minute for the large one)")
        subprocess.run([tool, "pack", tree, "--entry", ENTRY, "-o", path + ".exe", "--quiet"], check=True)
        os.rename(path + ".exe", path)

    exe = cached(f"{variant}.exe", exe_key, make_exe)
    block = cached(f"{variant}.block", exe_key, lambda path: extract_block(exe, path))

    def make_frame(path):
        with open(block, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(data[3:len(data) - 10])

    frame = cached(f"{variant}.zst", exe_key, make_frame)

    def make_stream(path):
        subprocess.run(["zstd", "-q", "-d", "-c", frame], check=True, stdout=open(path, "wb"))

    stream = cached(f"{variant}.stream", exe_key, make_stream)
    launcher = copy_launcher(exe, f"{variant}-launcher.exe")
    files = sum(len(fs) for _, _, fs in os.walk(tree))
    content = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
    return {"tree": tree, "exe": launcher, "block": block, "frame": frame, "stream": stream, "files": files,
            "content": content, "stream_bytes": os.path.getsize(stream)}


def prepare_persistent(variant):
    """The reference tree packed as a persistent launcher whose tree lies beside it in the cache."""
    tree, tree_key = prepare_tree(variant)
    exe_key = launcher_key(tree_key + PERSISTENT_TEMPLATE)

    def make_exe(path):
        log(f"packing the {variant} reference tree as a persistent launcher (level {PACK_LEVEL})")
        subprocess.run([tool, "pack", tree, "--entry", ENTRY, "-o", path + ".exe", "--quiet",
                        "--target-dir", PERSISTENT_TEMPLATE], check=True)
        os.rename(path + ".exe", path)

    exe = cached(f"{variant}-persistent.exe", exe_key, make_exe)
    return {"tree": tree, "exe": copy_launcher(exe, f"{variant}-persistent-launcher.exe"),
            "folder": os.path.join(cache, PERSISTENT_FOLDER)}


def prepare_progress():
    """The large tree packed twice, the same but for --no-progress."""
    tree, tree_key = prepare_tree("large")
    pair = {}
    for name, options in (("shown", []), ("quiet", ["--no-progress"])):
        def make_exe(path, options=options):
            log(f"packing the large reference tree at level {PROGRESS_LEVEL} {' '.join(options)}")
            subprocess.run([tool, "pack", tree, "--entry", ENTRY, "-o", path + ".exe", "--quiet",
                            "--level", str(PROGRESS_LEVEL), *options], check=True)
            os.rename(path + ".exe", path)

        exe = cached(f"large-{name}.exe", launcher_key(tree_key + name + str(PROGRESS_LEVEL)), make_exe)
        pair[name] = {"exe": copy_launcher(exe, f"large-{name}-launcher.exe")}
    return pair


def prepare_without_job(variant):
    """The reference tree packed with the launcher image built without the child's job: the same pack
    but for the image (KORVAL_ONEFILE_LIB_DIR, which the tool reads its image and companions from)."""
    tree, tree_key = prepare_tree(variant)

    def make_exe(path):
        log(f"packing the {variant} reference tree with the launcher image without the child's job")
        subprocess.run([tool, "pack", tree, "--entry", ENTRY, "-o", path + ".exe", "--quiet"], check=True,
                       env=dict(os.environ, KORVAL_ONEFILE_LIB_DIR=NO_JOB_LIBRARY))
        os.rename(path + ".exe", path)

    exe = cached(f"{variant}-no-job.exe", launcher_key(tree_key, NO_JOB_LIBRARY), make_exe)
    return {"tree": tree, "exe": copy_launcher(exe, f"{variant}-no-job-launcher.exe")}


def measure_job(small, results):
    """Start-up of the small application, whose child starts in a job of its run, against the same
    launcher built without the job, the two alternating in one run, each first in turn."""
    pair = {"job": small, "none": prepare_without_job("small")}
    times = {"job": [], "none": []}
    launch(pair["job"])
    launch(pair["none"])  # warm-up
    for i in range(max(runs, fewest(9))):
        log(f"start-up with the child's job against without, run {i + 1}")
        for name in ("job", "none") if i % 2 == 0 else ("none", "job"):
            times[name].append(first(launch(pair[name]), "startup_ms"))
    results["job_with"] = statistics.median(times["job"])
    results["job_without"] = statistics.median(times["none"])


def prepare_program(variant):
    """The reference tree with the entry as an ordinary program (bench_program.exe) instead of the
    library: the same files and the same run_code, started by the launcher's parent directly."""
    tree, tree_key = prepare_tree(variant)
    entry = os.path.join(programs, PROGRAM_ENTRY)
    program_tree_key = sha256_of(entry, extra=tree_key.encode())

    def make_tree(path):
        shutil.copytree(tree, path)
        os.remove(os.path.join(path, ENTRY))
        shutil.copyfile(entry, os.path.join(path, PROGRAM_ENTRY))

    program_tree = cached(f"tree-{variant}-program", program_tree_key, make_tree)
    exe_key = launcher_key(program_tree_key)

    def make_exe(path):
        log(f"packing the {variant} reference tree with a program as the entry")
        subprocess.run([tool, "pack", program_tree, "--entry", PROGRAM_ENTRY, "-o", path + ".exe", "--quiet"],
                       check=True)
        os.rename(path + ".exe", path)

    exe = cached(f"{variant}-program.exe", exe_key, make_exe)
    return {"tree": program_tree, "exe": copy_launcher(exe, f"{variant}-program-launcher.exe")}


def measure_program_entry(small, results):
    """Start-up of the small application with a program as the entry against the same with the library:
    the same two process starts, without the child launcher's role check."""
    program_app = prepare_program("small")
    library_times, program_times = [], []
    launch(small)
    launch(program_app)  # warm-up
    for i in range(max(runs, fewest(5))):
        log(f"program entry against library entry, run {i + 1}")
        library_times.append(first(launch(small), "startup_ms"))
        program_times.append(first(launch(program_app), "startup_ms"))
    results["startup_program_small"] = statistics.median(program_times)
    results["startup_library_small"] = statistics.median(library_times)


# ---- measurements ---------------------------------------------------------------------------------

def program_path(name):
    return os.path.join(programs, name)
def measure_sweep(small, results):
    """Start-up of the small application with ten ended runs' trees waiting in its temporary folder (left
    by parents killed hard), against the same with none, alternating in one run; and how many trees
    each start swept, and what its end cost."""
    temp = os.path.join(cache, "sweep-temp")
    env = dict(os.environ, KORVAL_BENCH_TEMP=windows_path(temp))
    # The start with none waiting follows the same ten killed runs as the other, left in a folder of
    # their own, so that both starts meet a machine busy alike with what those runs left to do.
    elsewhere = os.path.join(cache, "sweep-elsewhere")
    elsewhere_env = dict(os.environ, KORVAL_BENCH_TEMP=windows_path(elsewhere))
    report = windows_path(os.path.join(cache, "ended-report.txt"))
    none, waiting, none_cleanup, waiting_cleanup, swept = [], [], [], [], []
    launch(small, env=env)  # warm-up
    for i in range(max(runs, fewest(5))):
        log(f"start-up with ten ended trees waiting against none, run {i + 1}")
        for folder in (temp, elsewhere):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
        wine(program("bench_driver.exe"), "ended", windows_path(small["exe"]), report, "10", env=elsewhere_env)
        values = launch(small, env=env)
        none.append(first(values, "startup_ms"))
        none_cleanup.append(first(values, "cleanup_ms"))
        wine(program("bench_driver.exe"), "ended", windows_path(small["exe"]), report, "10", env=env)
        if len(os.listdir(temp)) != 10:
            sys.exit(f"bench: expected ten ended trees, found {os.listdir(temp)}")
        values = launch(small, env=env)
        waiting.append(first(values, "startup_ms"))
        waiting_cleanup.append(first(values, "cleanup_ms"))
        swept.append(10 - len(os.listdir(temp)))
    shutil.rmtree(temp, ignore_errors=True)
    shutil.rmtree(elsewhere, ignore_errors=True)
    results["sweep_none"] = statistics.median(none)
    results["sweep_waiting"] = statistics.median(waiting)
    results["sweep_none_cleanup"] = statistics.median(none_cleanup)
    results["sweep_waiting_cleanup"] = statistics.median(waiting_cleanup)
    results["sweep_swept"] = swept


def program(name):
    return windows_path(program_path(name))


def launch(app, *options, env=None):
    report = os.path.join(cache, "report.txt")
    values = wine(program("bench_driver.exe"), "launch", windows_path(app["exe"]), windows_path(report), *options,
                  environment=app.get("environment"), env=env)
    if values.get("exit_status", ["?"])[0] != "0":
        sys.exit(f"bench: the launcher ended with status {values.get('exit_status')}")
    with open(report) as f:
        for line in f:
            if "=" in line and not line.startswith("env "):
                key, value = line.rstrip("\n").split("=", 1)
                values.setdefault(key, []).append(value)
    return values


def first(values, key):
    return float(values[key][0])


def measure_startup(large, small, results):
    log("trivial process starts")
    wine(program("bench_driver.exe"), "trivial", program("bench_trivial.exe"), "3")  # warm-up
    trivial = [float(v) for v in wine(program("bench_driver.exe"), "trivial", program("bench_trivial.exe"),
                                      str(max(5, 2 * runs)))["trivial_ms"]]
    startup = {"large": [], "small": []}
    cleanup = {"large": [], "small": []}
    child = {"large": [], "small": []}
    write, write_pieces, delete, decode, unpack_decode = [], [], [], [], []
    write_processor, decode_processor, write_small = [], [], []
    for i in range(runs):
        for name, app in (("large", large), ("small", small)):
            log(f"{name} launcher, run {i + 1} of {runs}")
            values = launch(app, "--children", "3")
            startup[name].append(first(values, "startup_ms"))
            cleanup[name].append(first(values, "cleanup_ms"))
            child[name].extend(float(v) for v in values["child_start_ms"])
        log(f"limits, run {i + 1} of {runs}: zstd decode, tree written from memory, the deletion alone")
        used = processor_seconds()
        decode.append(1000 * timed(["zstd", "-q", "-d", "-c", large["frame"]]))
        decode_processor.append(processor_seconds() - used)
        target = f"%TEMP%\\korval_bench_tree_{i}"
        used = processor_seconds()
        written = wine(program("bench_tree.exe"), "write", windows_path(large["stream"]), target)
        write_processor.append(processor_seconds() - used)
        write.append(first(written, "write_ms"))
        deleted = wine(program("bench_tree.exe"), "delete", target)
        if deleted["remains"][0] != "0":
            sys.exit("bench: the deletion alone left the tree behind")
        delete.append(first(deleted, "delete_ms"))
        # The same tree in the launcher's 32 KiB writes, to show what the piece size costs.
        written = wine(program("bench_tree.exe"), "write", windows_path(large["stream"]), target, "32768")
        write_pieces.append(first(written, "write_ms"))
        wine(program("bench_tree.exe"), "delete", target)
        unpack_decode.append(first(wine(program("bench_tree.exe"), "decode", windows_path(large["block"])), "decode_ms"))
        small_target = f"%TEMP%\\korval_bench_small_{i}"
        write_small.append(first(wine(program("bench_tree.exe"), "write", windows_path(small["stream"]), small_target),
                                 "write_ms"))
        wine(program("bench_tree.exe"), "delete", small_target)
    results["trivial"] = statistics.median(trivial)
    results["trivial_shell"] = statistics.median(
        float(v) for v in wine(program("bench_driver.exe"), "trivial", program("bench_trivial_shell.exe"),
                               str(max(5, 2 * runs)))["trivial_ms"])
    for name in ("large", "small"):
        results[f"startup_{name}"] = statistics.median(startup[name])
        results[f"cleanup_{name}"] = statistics.median(cleanup[name])
        results[f"child_{name}"] = statistics.median(child[name])
    results["zstd_decode"] = statistics.median(decode)
    results["write"] = statistics.median(write)
    results["write_pieces"] = statistics.median(write_pieces)
    results["delete"] = statistics.median(delete)
    results["reader_decode"] = statistics.median(unpack_decode)
    results["write_processor"] = statistics.median(write_processor)
    results["decode_processor"] = statistics.median(decode_processor)
    results["write_small"] = statistics.median(write_small)


def measure_trivial(results):
    if "trivial" in results:
        return
    wine(program("bench_driver.exe"), "trivial", program("bench_trivial.exe"), "3")  # warm-up
    results["trivial"] = statistics.median(
        float(v) for v in wine(program("bench_driver.exe"), "trivial", program("bench_trivial.exe"),
                               str(max(5, 2 * runs)))["trivial_ms"])


def prepare_persistent_program(variant):
    """The reference tree with the program as its entry, packed as a persistent launcher."""
    program_app = prepare_program(variant)
    exe_key = launcher_key(sha256_of(program_app["exe"], extra=PERSISTENT_TEMPLATE.encode()))

    def make_exe(path):
        log(f"packing the {variant} reference tree with a program entry as a persistent launcher")
        subprocess.run([tool, "pack", program_app["tree"], "--entry", PROGRAM_ENTRY, "-o", path + ".exe", "--quiet",
                        "--target-dir", PERSISTENT_TEMPLATE], check=True)
        os.rename(path + ".exe", path)

    exe = cached(f"{variant}-program-persistent.exe", exe_key, make_exe)
    return {"tree": program_app["tree"], "exe": copy_launcher(exe, f"{variant}-program-persistent-launcher.exe"),
            "folder": os.path.join(cache, PERSISTENT_FOLDER)}


def the_tree(app):
    trees = [name for name in os.listdir(app["folder"]) if len(name) == 26]
    if len(trees) != 1:
        sys.exit(f"bench: expected one tree in {app['folder']}, found {os.listdir(app['folder'])}")
    return os.path.join(app["folder"], trees[0])


class NullDisplayPrefix:
    """A Wine prefix and server of the row's own with Wine's null display driver, where the launcher's
    windows are made and shown (the suite's prefix has no display driver, and no window there is
    ever made); its desktop is held by a hidden window from the start, as ./dev does."""

    def __enter__(self):
        self.prefix = os.path.join(cache, "wineprefix-null-display")
        shutil.rmtree(self.prefix, ignore_errors=True)
        shutil.copytree(os.path.join(build, "deps", "wineprefix"), self.prefix, symlinks=True)
        # Written before any server of this prefix has started (a server would rewrite the file).
        with open(os.path.join(self.prefix, "user.reg"), "a") as f:
            f.write('\n[Software\\\\Wine\\\\Drivers] 1700000000\n"Graphics"="null"\n')
        self.saved = os.environ.get("WINEPREFIX")
        os.environ["WINEPREFIX"] = self.prefix
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        self.server = subprocess.Popen(["wineserver", "-p", "-f"], **quiet)
        time.sleep(0.3)
        subprocess.run(["wineboot"], **quiet)
        self.desktop = subprocess.Popen(["wine", os.path.join(build, "target", "bin", "korval-run.exe"),
                                         "--keep-desktop"], **quiet)
        subprocess.run(["wine", "rundll32.exe", "user32.dll,GetDesktopWindow"], **quiet)
        return self

    def __exit__(self, *_):
        subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.desktop.wait()
        self.server.wait()
        if self.saved is None:
            del os.environ["WINEPREFIX"]
        else:
            os.environ["WINEPREFIX"] = self.saved
        shutil.rmtree(self.prefix, ignore_errors=True)


def measure_progress(pair, results):
    """The large start-up with the progress window shown against the same launcher packed with
    --no-progress, alternately, both watched for windows by the driver in the same way."""
    times = {"shown": [], "quiet": []}
    seen = {"shown": 0, "quiet": 0}
    with NullDisplayPrefix():
        for i in range(runs):
            # Each first in turn: a run that follows the pack or a deletion of the tree starts slower.
            for name in ("shown", "quiet") if i % 2 == 0 else ("quiet", "shown"):
                log(f"large launcher, progress window {name}, run {i + 1} of {runs}")
                values = launch(pair[name], "--windows", "50")
                times[name].append(first(values, "startup_ms"))
                seen[name] += int(values["windows_seen"][0])
    if seen["shown"] == 0 or seen["quiet"] != 0:
        sys.exit(f"bench: the progress window was seen {seen['shown']} times with it, {seen['quiet']} without")
    results["progress_shown"] = statistics.median(times["shown"])
    results["progress_quiet"] = statistics.median(times["quiet"])


def trivial_start():
    """One trivial process start (creation to exit), for a floor measured side by side with the rows'
    own starts: a floor measured minutes apart moved with the host's load by a fifth."""
    return first(wine(program("bench_driver.exe"), "trivial", program("bench_trivial.exe"), "1"), "trivial_ms")


def measure_persistent(app, results, label="large"):
    """Cold start (no tree: unpack, check, publish) against warm starts (the tree checked and used), and
    the warm start's floors side by side: the installed application (bench_host.exe loading the entry
    library from the tree), and one trivial start plus the check's own cost (one query per file)."""
    cold, warm, warm_cleanup, listing, queries, installed, trivial = [], [], [], [], [], [], []
    for i in range(runs):
        shutil.rmtree(app["folder"], ignore_errors=True)
        log(f"persistent launcher ({label}), run {i + 1} of {runs}: a cold start, then {runs} warm ones")
        cold.append(first(launch(app), "startup_ms"))
        tree = the_tree(app)
        host = {"exe": program_path("bench_host.exe"),
                "environment": {"BENCH_HOST_LIBRARY": windows_path(os.path.join(tree, ENTRY))}}
        for _ in range(runs):
            values = launch(app)
            warm.append(first(values, "startup_ms"))
            warm_cleanup.append(first(values, "cleanup_ms"))
            installed.append(first(launch(host), "startup_ms"))
            trivial.append(trivial_start())
        listed = wine(program("bench_tree.exe"), "list", windows_path(tree))
        listing.append(first(listed, "list_ms"))
        queries.append(first(listed, "query_ms"))
        results[f"persistent_files_{label}"] = int(listed["files"][0])
        results[f"persistent_directories_{label}"] = int(listed["directories"][0])
    shutil.rmtree(app["folder"], ignore_errors=True)
    results[f"persistent_cold_{label}"] = statistics.median(cold)
    results[f"persistent_warm_{label}"] = statistics.median(warm)
    results[f"persistent_warm_cleanup_{label}"] = statistics.median(warm_cleanup)
    results[f"persistent_installed_{label}"] = statistics.median(installed)
    results[f"persistent_trivial_{label}"] = statistics.median(trivial)
    results[f"tree_listing_{label}"] = statistics.median(listing)
    results[f"tree_queries_{label}"] = statistics.median(queries)


def measure_persistent_program(app, results):
    """A persistent launcher whose entry is a program: its warm start against the program started
    directly from the installed tree plus one trivial start (the launcher's own)."""
    warm, direct, trivial = [], [], []
    shutil.rmtree(app["folder"], ignore_errors=True)
    launch(app)  # the cold start, which unpacks
    entry = {"exe": os.path.join(the_tree(app), PROGRAM_ENTRY)}
    launch(entry)  # warm-up
    for i in range(max(runs, fewest(5))):
        log(f"persistent launcher with a program entry, warm run {i + 1}")
        warm.append(first(launch(app), "startup_ms"))
        direct.append(first(launch(entry), "startup_ms"))
        trivial.append(trivial_start())
    shutil.rmtree(app["folder"], ignore_errors=True)
    results["persistent_program_warm"] = statistics.median(warm)
    results["persistent_program_direct"] = statistics.median(direct)
    results["persistent_program_trivial"] = statistics.median(trivial)


def measure_pack(large, results):
    pack_times, zstd_times = [], []
    out_exe = os.path.join(cache, "pack-run.exe")
    out_zst = os.path.join(cache, "pack-run.zst")
    # The same work for zstd's tool: the same record stream (from standard input, so that, like the
    # block writer, it does not know the size in advance), the same level, window, worker threads, job
    # size, the content checksum. Not --long: that turns on long-distance matching, which the writer does not use.
    workers = os.cpu_count()
    zstd = ["zstd", "-q", "-c", f"-{PACK_LEVEL}", f"-T{workers}", f"--zstd=wlog={PACK_WINDOW_LOG}",
            f"-B{PACK_JOB_SIZE}", "--check"]
    for i in range(pack_runs):
        log(f"pack, run {i + 1} of {pack_runs}: korval-onefile pack, then zstd {' '.join(zstd[2:])}")
        pack_times.append(timed([tool, "pack", large["tree"], "--entry", ENTRY, "-o", out_exe, "--quiet"]))
        with open(large["stream"], "rb") as source, open(out_zst, "wb") as sink:
            zstd_times.append(timed(zstd, stdin=source, stdout=sink))
    extract_block(out_exe, out_exe + ".block")
    results["pack_time"] = statistics.median(pack_times)
    results["zstd_pack_time"] = statistics.median(zstd_times)
    results["pack_size"] = os.path.getsize(out_exe + ".block")
    results["zstd_pack_size"] = os.path.getsize(out_zst)
    results["zstd_command"] = " ".join(zstd[2:])
    for path in (out_exe, out_exe + ".block", out_zst):
        os.remove(path)


def measure_pack_small(small, results):
    """The small application: the whole pack (plan, encode, image, write) against zstd's command line
    compressing the same record stream from a file, so that it too can size its tables to the input."""
    out_exe = os.path.join(cache, "pack-small.exe")
    out_zst = os.path.join(cache, "pack-small.zst")
    zstd = ["zstd", "-q", "-f", f"-{PACK_LEVEL}", small["stream"], "-o", out_zst]
    pack_runs_small, zstd_runs_small = [], []
    for _ in range(max(pack_runs, fewest(5))):
        pack_runs_small.append(timed_with_peak([tool, "pack", small["tree"], "--entry", ENTRY, "-o", out_exe, "--quiet"]))
        zstd_runs_small.append(timed_with_peak(zstd))
    results["pack_small_time"] = statistics.median(t for t, _ in pack_runs_small)
    results["zstd_small_time"] = statistics.median(t for t, _ in zstd_runs_small)
    results["pack_small_peak"] = max(p for _, p in pack_runs_small)
    results["zstd_small_peak"] = max(p for _, p in zstd_runs_small)
    for path in (out_exe, out_zst):
        os.remove(path)


def measure_memory(large, small, results):
    for name, app in (("large", large), ("small", small)):
        log(f"memory of the {name} launcher")
        values = launch(app, "--poll", "2")
        # Wine reports no peak for private memory, only its present value: the parent's highest is the
        # highest the driver saw while polling; the child's is its value inside run_code, as the child
        # frees nothing before it ends.
        results[f"parent_ws_{name}"] = max(int(values.get("parent_peak_working_set", [0])[0]),
                                           int(values.get("parent_max_peak_working_set", [0])[0]))
        results[f"parent_commit_{name}"] = max(int(values.get("parent_max_peak_commit", [0])[0]),
                                               int(values.get("parent_max_commit", [0])[0]))
        results[f"child_ws_{name}"] = int(values["child_peak_working_set"][0])
        results[f"child_commit_{name}"] = max(int(values["child_peak_commit"][0]), int(values["child_commit"][0]))
        decoded = wine(program("bench_tree.exe"), "decode", windows_path(app["block"]))
        results[f"stream_memory_{name}"] = int(decoded["stream_commit"][0])


def under_wine():
    return subprocess.run(["wine", "--version"], capture_output=True).returncode == 0


# ---- the table --------------------------------------------------------------------------------------

def print_table(large, small, results):
    lines = []

    def row(name, measured, against, ratio, target, verdict):
        lines.append(f"{name:<44} {measured:>14} {against:>16} {ratio:>7} {target:>9}  {verdict}")

    def check(ok):
        return "ok" if ok else "MISSED"

    # The applications that the rows prepared (none for rows that prepare their own: the peers, the
    # progress window), then the repetitions.
    heading = []
    if large is not None:
        text = f"reference tree: {large['files']} files, {large['content'] / 1e6:.1f} MB"
        if "block" in large:
            text += (f" ({large['stream_bytes']} bytes of records), packed "
                     f"{os.path.getsize(large['block']) / 1e6:.1f} MB")
        heading.append(text)
    if small is not None:
        heading.append(f"small: {small['files']} files, {small['content'] / 1e6:.2f} MB")
    heading.append(f"medians of {runs} runs" + (f" (pack: {pack_runs})" if "pack_time" in results else ""))
    if smoke:
        heading.append("a smoke run (BENCH_SMOKE=1): one of each, no measurement")
    lines.append("; ".join(heading))
    row("row", "measured", "against", "ratio", "target", "")
    if "progress_shown" in results:
        ratio = results["progress_shown"] / results["progress_quiet"]
        row("1 start-up, large: progress window shown", f"{results['progress_shown']:.0f} ms",
            f"none {results['progress_quiet']:.0f} ms", f"{ratio:.3f}", "<= 1.03", check(ratio <= 1.03))
    if "startup_large" in results:
        limit = results["zstd_decode"] + results["write"] + 2 * results["trivial"]
        ratio = results["startup_large"] / limit
        row("1 start-up, large (until run_code)", f"{results['startup_large']:.0f} ms", f"limit {limit:.0f} ms",
            f"{ratio:.2f}", "<= 1.15", check(ratio <= 1.15))
        # Decoding and writing overlap: the limit is the slower of the two, plus the two starts.
        overlapped = max(results["zstd_decode"], results["write"]) + 2 * results["trivial"]
        ratio = results["startup_large"] / overlapped
        row("1 start-up, large vs overlapped limit", f"{results['startup_large']:.0f} ms",
            f"limit {overlapped:.0f} ms", f"{ratio:.2f}", "<= 1.10", check(ratio <= 1.10))
        row("    limit: zstd -d of the frame", f"{results['zstd_decode']:.0f} ms", "", "", "", "")
        row("    limit: tree written from memory", f"{results['write']:.0f} ms", "", "", "", "")
        row("    limit: two trivial process starts", f"{2 * results['trivial']:.0f} ms", "", "", "", "")
        row("    (info) launcher's reader alone, Wine", f"{results['reader_decode']:.0f} ms", "", "", "", "")
        row("    (info) tree written in 32 KiB writes", f"{results['write_pieces']:.0f} ms", "", "", "", "")
        row("    (info) trivial start importing SHELL32", f"{results['trivial_shell']:.0f} ms",
            f"plain {results['trivial']:.0f} ms", "", "", "")
        # What the processors can do at best: decoding and writing each need their processor time,
        # Wine's server included, and a machine has only so many processors to overlap them on.
        cores = os.cpu_count() or 1
        floor = 1000 * (results["decode_processor"] + results["write_processor"]) / cores + 2 * results["trivial"]
        row("    (info) processor time: zstd -d, writing", f"{results['decode_processor']:.2f} s",
            f"{results['write_processor']:.2f} s", "", "", "")
        row(f"    (info) both spread over {cores} processors", f"{floor:.0f} ms", "",
            f"{results['startup_large'] / floor:.2f}", "", "")
        ratio = results["startup_small"] / (2 * results["trivial"])
        row("1 start-up, small vs two trivial starts", f"{results['startup_small']:.0f} ms",
            f"{2 * results['trivial']:.0f} ms", f"{ratio:.2f}", "<= 1.25", check(ratio <= 1.25))
        small_floor = 2 * results["trivial"] + results["write_small"]
        row("    (info) two starts + the small tree written", f"{small_floor:.0f} ms", "",
            f"{results['startup_small'] / small_floor:.2f}", "", "")
        ratio = results["cleanup_large"] / results["delete"]
        row("1 cleanup, large (run_code return to exit)", f"{results['cleanup_large']:.0f} ms",
            f"deletion {results['delete']:.0f} ms", f"{ratio:.2f}", "<= 1.10", check(ratio <= 1.10))
        ratio = results["child_large"] / results["child_small"]
        row("2 child start, large vs small", f"{results['child_large']:.1f} ms", f"{results['child_small']:.1f} ms",
            f"{ratio:.2f}", "<= 1.10", check(ratio <= 1.10))
    if "pack_time" in results:
        ratio = results["pack_time"] / results["zstd_pack_time"]
        row("3 pack time, large", f"{results['pack_time']:.1f} s", f"zstd {results['zstd_pack_time']:.1f} s",
            f"{ratio:.3f}", "<= 1.00", check(ratio <= 1.0))
        ratio = results["pack_size"] / results["zstd_pack_size"]
        row("3 pack size (block vs zstd's frame)", f"{results['pack_size']}", f"{results['zstd_pack_size']}",
            f"{ratio:.4f}", "<= 1.01", check(ratio <= 1.01))
    if "pack_small_time" in results:
        ratio = results["pack_small_time"] / results["zstd_small_time"]
        row("3 pack time, small", f"{results['pack_small_time'] * 1000:.0f} ms",
            f"zstd {results['zstd_small_time'] * 1000:.0f} ms", f"{ratio:.2f}", "<= 2.00", check(ratio <= 2.0))
        row("    (info) peak resident, pack / zstd", f"{results['pack_small_peak'] / MIB:.1f} MiB",
            f"{results['zstd_small_peak'] / MIB:.1f} MiB", "", "", "")
    if "startup_program_small" in results:
        ratio = results["startup_program_small"] / results["startup_library_small"]
        row("1 start-up, small: program vs library entry", f"{results['startup_program_small']:.0f} ms",
            f"{results['startup_library_small']:.0f} ms", f"{ratio:.2f}", "<= 1.05", check(ratio <= 1.05))
    if "job_with" in results:
        ratio = results["job_with"] / results["job_without"]
        row("1 start-up, small: the child's job vs none", f"{results['job_with']:.0f} ms",
            f"none {results['job_without']:.0f} ms", f"{ratio:.3f}", "<= 1.03", check(ratio <= 1.03))
    if "sweep_waiting" in results:
        ratio = results["sweep_waiting"] / results["sweep_none"]
        row("1 start-up, small: ten ended trees vs none", f"{results['sweep_waiting']:.0f} ms",
            f"{results['sweep_none']:.0f} ms", f"{ratio:.2f}", "<= 1.05", check(ratio <= 1.05))
        row("    (info) end of that run (cleanup_ms)", f"{results['sweep_waiting_cleanup']:.0f} ms",
            f"{results['sweep_none_cleanup']:.0f} ms", "", "", "")
        row("    (info) trees swept by that start", ",".join(str(n) for n in results["sweep_swept"]), "of 10",
            "", "", "")
    if "parent_ws_large" in results:
        for who in ("parent", "child"):
            for what, label in (("ws", "peak working set"), ("commit", "peak private")):
                row(f"4 {who} {label}, large / small", f"{results[f'{who}_{what}_large'] / MIB:.1f} MiB",
                    f"{results[f'{who}_{what}_small'] / MIB:.1f} MiB", "", "", "")
        # The reader's own memory: private memory with the stream open at its end, less that before.
        # Under Wine "private" is resident private memory, so the history counts only as far as the
        # stream filled it; on Windows it is commit, the whole history for both.
        wine_rules = results.get("wine", True)
        history = {n: HISTORY if not wine_rules else min(HISTORY, a["stream_bytes"]) for n, a in (("large", large), ("small", small))}
        beyond = {n: results[f"stream_memory_{n}"] - history[n] for n in ("large", "small")}
        growth = beyond["large"] - beyond["small"]
        row("4 stream memory beyond history, large", f"{beyond['large'] / MIB:.2f} MiB",
            f"small {beyond['small'] / MIB:.2f} MiB", "", "", "")
        row("4 stream memory growth, large - small", f"{growth / MIB:.2f} MiB", "", "", "<= 2 MiB",
            check(abs(growth) <= 2 * MIB))
        # The same seen from outside, on the launcher's parent, which also holds the rest of the process:
        # beyond the history, the unpacker's pieces in flight, all of them for the large tree and a few
        # for the small one, at most PIECES.
        parent_growth = (results["parent_commit_large"] - results["parent_commit_small"]) - (history["large"] - history["small"])
        row("4 parent private growth beyond history", f"{parent_growth / MIB:.2f} MiB", "", "",
            f"<= {PIECES / MIB:.0f}+2 MiB", check(parent_growth <= PIECES + 2 * MIB))
    for label in ("large", "small"):
        if f"persistent_warm_{label}" not in results:
            continue
        warm = results[f"persistent_warm_{label}"]
        ratio = warm / results[f"persistent_cold_{label}"]
        # Against the cold start only for the large tree: the small one unpacks in a few milliseconds,
        # so its cold start is mostly the two process starts that the warm start also pays one of.
        target, verdict = ("<= 0.10", check(ratio <= 0.10)) if label == "large" else ("", "")
        row(f"6 warm start, persistent, {label} (until run_code)", f"{warm:.0f} ms",
            f"cold {results[f'persistent_cold_{label}']:.0f} ms", f"{ratio:.3f}", target, verdict)
        floor = results[f"persistent_trivial_{label}"] + results[f"tree_queries_{label}"]
        ratio = warm / floor
        row(f"6 warm start, {label}, against one start + the check", f"{warm:.0f} ms", f"floor {floor:.0f} ms",
            f"{ratio:.2f}", "<= 1.10", check(ratio <= 1.10))
        installed = results[f"persistent_installed_{label}"]
        target = 1.25 if label == "small" else 1.5
        ratio = warm / installed
        row(f"6 warm start, {label}, against the installed application", f"{warm:.0f} ms",
            f"installed {installed:.0f} ms", f"{ratio:.2f}", f"<= {target}", check(ratio <= target))
        row("    floor: one trivial process start", f"{results[f'persistent_trivial_{label}']:.0f} ms", "", "", "", "")
        row(f"    floor: the check, one query per file ({results[f'persistent_files_{label}']})",
            f"{results[f'tree_queries_{label}']:.0f} ms", "", "", "", "")
        row(f"    (info) one listing per directory ({results[f'persistent_directories_{label}']})",
            f"{results[f'tree_listing_{label}']:.0f} ms", "", "", "", "")
        row("    (info) warm run_code return to exit", f"{results[f'persistent_warm_cleanup_{label}']:.0f} ms",
            "", "", "", "")
    if "persistent_program_warm" in results:
        floor = results["persistent_program_direct"] + results["persistent_program_trivial"]
        ratio = results["persistent_program_warm"] / floor
        row("6 warm start, program entry, small", f"{results['persistent_program_warm']:.0f} ms",
            f"direct + 1 start {floor:.0f} ms", f"{ratio:.2f}", "<= 1.10", check(ratio <= 1.10))
    if "launcher_size" in results:
        size = results["launcher_size"]
        row("5 launcher size without payload", f"{size / 1024:.1f} KiB", "", "", "< 200 KiB", check(size < 200 * 1024))
    if "peers" in results:
        peers.table(results, row, check)
    print("\n".join(lines))


def main():
    if not os.path.exists(tool):
        sys.exit(f"bench: {tool} is missing; run ./dev build")
    os.makedirs(cache, exist_ok=True)
    subprocess.run(["cmake", "--build", os.path.join(build, "target"), "--target", "bench_programs"], check=True,
                   stdout=subprocess.DEVNULL)
    results = {"wine": under_wine()}
    if "persistent" in rows:
        if not smoke:
            measure_persistent(prepare_persistent("large"), results, "large")
        measure_persistent(prepare_persistent("small"), results, "small")
        measure_persistent_program(prepare_persistent_program("small"), results)
    if "progress" in rows:
        measure_progress(prepare_progress(), results)
    # The per-run launchers are packed only for the rows that need them (the large one takes minutes).
    # Rows of the small application alone do not pack the large one (minutes at level 19).
    small_rows = {"program", "sweep", "packsmall", "size", "job"}
    own_rows = {"persistent", "peers", "progress"}
    if rows - own_rows:
        large = prepare("large") if rows - own_rows - small_rows else None
        small = prepare("small")
    elif "persistent" in rows and not smoke:
        tree, _ = prepare_tree("large")
        large = {"tree": tree, "files": sum(len(fs) for _, _, fs in os.walk(tree)),
                 "content": sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)}
        small = None
    else:
        large = small = None  # the peers row prepares its own applications
    if "size" in rows:
        raw_size, _ = pe_sections(small["exe"])[".payload"]
        results["launcher_size"] = os.path.getsize(small["exe"]) - raw_size
    if "startup" in rows:
        measure_startup(large, small, results)
    if "memory" in rows:
        measure_memory(large, small, results)
    if "pack" in rows:
        measure_pack(large, results)
    if "pack" in rows or "packsmall" in rows:
        measure_pack_small(small, results)
    if "program" in rows:
        measure_program_entry(small, results)
    if "peers" in rows:
        peers.measure(sys.modules[__name__], results)
    if "sweep" in rows:
        measure_sweep(small, results)
    if "job" in rows:
        measure_job(small, results)
    print(time.strftime("%Y-%m-%d %H:%M"), f"on {os.cpu_count()} cores")
    print_table(large, small, results)


if __name__ == "__main__":
    main()
