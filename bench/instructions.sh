#!/usr/bin/env bash
# Instructions per call of each operation, counted by callgrind: the same
# loop is run twice, SHORT and LONG times, and the difference of the two
# totals divided by the difference of the lengths leaves the loop alone
# (start-up, loading and the instance's opening cancel out). Repeatable for
# the same build, unlike times on a shared machine.
#   bench/instructions.sh [--check] [BUILD_DIR]     default build/native
# With --check it exits non-zero when an operation is over its target, which
# keeps the command path where it was brought (the gated operations call
# nothing in libc, so the counts do not depend on the machine's CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
if [ "${1:-}" = --check ]; then check=true; shift; fi
build=${1:-build/native}
loop=$build/bin/instruction_loop
driver=$build/bin/libpddll.so
short=100000
long=200000
[ -x "$loop" ] || { echo "instructions.sh: build $loop first (cmake --build --preset native)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {  # count OPERATION LENGTH -> total instructions
    valgrind --tool=callgrind --callgrind-out-file="$work/out" "$loop" "$driver" "$1" "$2" 2>/dev/null >/dev/null
    sed -n 's/^summary: //p' "$work/out"
}
per_call() { echo $(( ($(count "$1" $long) - $(count "$1" $short)) / (long - short) )); }

# Each operation beside the floor, against its target (a multiple of the
# floor), and beside printf-style formatting of the same bytes in the same
# loop (the scale a faster encoder is judged on).
floor=$(per_call floor)
printf_execute=$(per_call printf-execute)
printf_move=$(per_call printf-move)
over=""
printf '%-26s %14s %8s %10s %10s\n' operation 'instr per call' 'x floor' target 'of printf'
while read -r operation target scale; do
    n=$(per_call "$operation")
    ratio=$(awk -v n="$n" -v f="$floor" 'BEGIN { printf "%.2f", n / f }')
    verdict="" share=""
    if [ "$target" != "-" ]; then
        verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t ? "<= " t : "OVER " t) }')
        case "$verdict" in OVER*) over="$over $operation" ;; esac
    fi
    case "$scale" in
        execute) share=$(awk -v n="$n" -v p="$printf_execute" 'BEGIN { printf "%.0f%%", 100 * n / p }') ;;
        move) share=$(awk -v n="$n" -v p="$printf_move" 'BEGIN { printf "%.0f%%", 100 * n / p }') ;;
    esac
    printf '%-26s %14d %8s %10s %10s\n' "$operation" "$n" "$ratio" "$verdict" "$share"
done <<'LIST'
floor - -
execute-goto 3.5 execute
execute-store 3.5 execute
execute-aux 3.5 execute
move-short 7.5 move
move-long - move
event-address-valid 3.5 execute
event-address-corrected 3.5 execute
event-other 3.5 execute
init-release - -
getModelList - -
getCapabilities - -
getIcon - -
printf-execute - execute
printf-move - move
LIST
if $check && [ -n "$over" ]; then
    echo "instructions.sh: over target:$over" >&2
    exit 1
fi
