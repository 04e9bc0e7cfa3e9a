#!/usr/bin/env bash
# Runs the benchmarks against a build (./dev bench calls this after building, with the Wine server up
# and WINEPREFIX exported). See README.md.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec python3 "$here/bench.py" "${1:-$here/../build}"
