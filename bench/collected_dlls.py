#!/usr/bin/env python3
"""What collecting a dynamically linked application's runtime DLLs costs, with and without their debug
sections: pack time (level 19, whole run, median of RUNS) and the launcher's size, for the tests'
mingw-w64 C++ program (tests/e2e/dlls: the program, its own DLL, a data file) packed with
--dll-path at the compiler's folders, and the same with --keep-debug. Needs `./dev build` first.

    bench/collected_dlls.py [BUILD_DIR] [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', 'build'))
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
tool = os.path.join(build, 'bin', 'korval-onefile')
built = os.path.join(build, 'target', 'tests', 'e2e', 'dlls', 'built')
compiler = 'x86_64-w64-mingw32-g++-posix'


def folder_of(dll):
    found = subprocess.run([compiler, f'-print-file-name={dll}'], capture_output=True, text=True, check=True).stdout
    return os.path.dirname(os.path.realpath(found.strip()))


folders = [folder_of('libstdc++-6.dll'), folder_of('libwinpthread-1.dll')]
with tempfile.TemporaryDirectory() as work:
    tree = os.path.join(work, 'app')
    os.makedirs(os.path.join(tree, 'data'))
    for name in ('program.exe', 'own.dll'):
        shutil.copy(os.path.join(built, name), tree)
    with open(os.path.join(tree, 'data', 'greeting.txt'), 'w') as data:
        data.write('hello\n')
    print(f'| variant | pack time (level 19, median of {runs}) | launcher | collected DLLs in the tree |')
    print('|---|---|---|---|')
    for variant, extra in (('debug sections dropped (default)', []), ('--keep-debug', ['--keep-debug'])):
        times = []
        output = os.path.join(work, 'app-onefile.exe')
        for _ in range(runs):
            started = time.monotonic()
            subprocess.run([tool, 'pack', tree, '--entry', 'program.exe', '-o', output, '--level', '19', '--quiet']
                           + [a for f in folders for a in ('--dll-path', f)] + extra, check=True)
            times.append(time.monotonic() - started)
        listing = subprocess.run([tool, 'list', output], capture_output=True, text=True, check=True).stdout
        collected = sum(int(line.split()[0]) for line in listing.splitlines()
                        if line.strip().endswith(('libstdc++-6.dll', 'libgcc_s_seh-1.dll', 'libwinpthread-1.dll')))
        print(f'| {variant} | {statistics.median(times):.2f} s | {os.path.getsize(output) / 1e6:.2f} MB '
              f'| {collected / 1e6:.2f} MB |')
