#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, ASan + UBSan) and runs each for a
# bounded time, starting from the committed seeds. New inputs found go to
# build/fuzz/corpus/, never into the seeds; a finding stops with its input
# saved as build/fuzz/<target>-crash-*.
#   scripts/fuzz.sh [SECONDS]    default 30 a target; give more to fuzz longer
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

scripts/install-deps.sh native fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

for target in handle_event commands device_stream frame_reader capabilities protocol pe_image soap_request; do
    work=build/fuzz/corpus/$target
    mkdir -p "$work"
    echo "==> fuzz $target for ${seconds}s"
    log=build/fuzz/$target.log
    status=0
    build/fuzz/bin/${target}_fuzz -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build/fuzz/$target-" "$work" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss)|mismatch|ERROR' "$log" || true
    [ "$status" -eq 0 ] || { echo "fuzz $target found a fault (full output: $log)" >&2; exit 1; }
done
