#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer into
# OUT_DIR and runs each for SECONDS. New inputs collect in OUT_DIR/corpus/<target> (the committed seeds
# in corpus/<target> are read, never written); an input that fails is saved as
# OUT_DIR/artifacts/<target>-crash-*: copy it into corpus/<target>/ so that the replay test keeps it.
#   usage: tests/fuzz/run.sh OUT_DIR SECONDS
set -euo pipefail

out=${1:?usage: run.sh OUT_DIR SECONDS}
seconds=${2:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$out/artifacts"

flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Wall -Wextra -Werror -I"$root" -I"$here")
portable=("$root/base/fatal_host.cpp" "$root/payload/stream_reader.cpp" "$root/payload/record_name.cpp" "$root/payload/record_reader.cpp"
          "$root/child/command_line.cpp" "$root/paths/random_name.cpp")
declare -A extra=(
  [payload_stream]=""
  [command_line]=""
  # Windows code, compiled unchanged over the stand-in platform (see CMakeLists.txt).
  [path_template]="$root/paths/path_template.cpp $here/template_platform.cpp -I$here/win32_shim"
  # The host tool's PE reader.
  [pe_image]="$root/cli/pe_image.cpp $root/cli/debug_strip.cpp"
  [record_name]=""
  # The host tool's readers of a program's resources and of a manifest.
  [resources]="$root/cli/pe_image.cpp $root/cli/resource_reader.cpp $root/cli/version_resource_reader.cpp $root/cli/program_icon.cpp $root/cli/resource_section.cpp $root/cli/names.cpp $root/cli/version_number.cpp"
  [manifest]="$root/cli/manifest.cpp"
)

# The scanner's designed aborts become exceptions here (win32_shim/windows.h); an environment copy
# that the aborted expansion held is then left unfreed, where the real process would have ended.
declare -A options=([payload_stream]="" [command_line]="" [path_template]="-detect_leaks=0" [pe_image]="" [record_name]=""
                   [resources]="" [manifest]="")
declare -A asan=([payload_stream]="" [command_line]="" [path_template]="detect_leaks=0" [pe_image]="" [record_name]=""
                [resources]="" [manifest]="")

failed=()
for target in payload_stream command_line path_template pe_image record_name resources manifest; do
  printf '==> building %s\n' "$target" >&2
  # shellcheck disable=SC2086  # extra holds several words on purpose
  clang++ "${flags[@]}" "$here/${target}_fuzz.cpp" "${portable[@]}" ${extra[$target]} -lzstd -o "$out/$target"
done
for target in payload_stream command_line path_template pe_image record_name resources manifest; do
  printf '==> fuzzing %s for %s s\n' "$target" "$seconds" >&2
  mkdir -p "$out/corpus/$target"
  if ! (cd "$out" && ASAN_OPTIONS="${asan[$target]}" "./$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 ${options[$target]} \
          -artifact_prefix="$out/artifacts/$target-" "$out/corpus/$target" "$here/corpus/$target" \
          > "$out/$target.log" 2>&1); then
    failed+=("$target")
    tail -n 30 "$out/$target.log" >&2
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$out/$target.log" | sed "s/^/   $target: /" >&2 || true
done
if ((${#failed[@]})); then
  printf 'fuzz: failures in %s (see %s/artifacts)\n' "${failed[*]}" "$out" >&2
  exit 1
fi
printf 'fuzz: every target ran %s s clean\n' "$seconds" >&2
