#!/usr/bin/env bash
# Instructions per message of each writer and of its plain baseline, counted by callgrind. Unlike
# times, the counts do not change from one run or machine to the next (for the same build and
# C library), so the ratios can be held to targets without a margin for noise.
#
# Each writer runs COUNT and then 3 x COUNT times (`hot_path_bench --repeat NAME COUNT`, output to
# /dev/null); the difference of the two totals over 2 x COUNT leaves start-up, the table's loading
# and exit out. The counts include stdio's buffering and the C library's share of each write,
# but not the kernel's.
#
# Usage: bench/instructions.sh [--smoke] [BUILD_DIR]
#   BUILD_DIR  a build with bench/hot_path_bench (default: build-bench beside bench/)
#   --smoke    a few calls each and no targets: proves that the figure can be made, as CTest does
set -euo pipefail

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
bench=$build/bench/hot_path_bench
if [ ! -x "$bench" ]; then
    echo "instructions: $bench is missing; build $build first" >&2
    exit 1
fi

count=1000
[ $smoke = 1 ] && count=10

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The instructions of `hot_path_bench --repeat NAME N`, the whole process.
collected() {
    if ! valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bench" --repeat "$1" "$2" \
        >/dev/null 2>"$work/log"; then
        echo "instructions: callgrind $bench --repeat $1 $2 failed:" >&2
        cat "$work/log" >&2
        exit 1
    fi
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/log"
}

per_message() {
    local once thrice
    once=$(collected "$1" "$count")
    thrice=$(collected "$1" $((3 * count)))
    echo $(((thrice - once) / (2 * count)))
}

echo "Instructions per message (callgrind), the listener's writer beside its plain baseline:"
printf '  %-22s %10s %10s %8s\n' "message" "listener" "baseline" "ratio"
status=0
# Each message and the least ratio accepted (none: reported only, see docs/performance.md).
while read -r name target; do
    ours=$(per_message "print_$name")
    theirs=$(per_message "printf_$name")
    ratio=$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.1f", a / b }')
    printf '  %-22s %10s %10s %7sx' "$name" "$ours" "$theirs" "$ratio"
    if [ $smoke = 1 ] || [ "$target" = none ]; then
        echo
    elif awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r >= t) }'; then
        echo "   target >= ${target}x: met"
    else
        echo "   target >= ${target}x: MISSED"
        status=1
    fi
done <<'EOF'
raw_line/0 none
raw_line/8 12
raw_line/223 none
json_record/typical 10
json_record/full 10
json_record/lookups none
EOF
exit $status
