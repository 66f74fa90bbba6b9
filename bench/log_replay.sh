#!/usr/bin/env bash
# Decoding a recorded log: the listener reads a candump log of a boat's traffic with -r, from the
# file and from a pipe, in raw and in JSON mode, output to /dev/null. Prints frames per second,
# how much faster than the log's own time span that is, instructions per frame counted by
# callgrind, and valgrind's heap summary for two log sizes, which must not grow with the log.
#
# The log is captures/demo.log's traffic (single frames, fast packets and address claims of a
# motor boat's instruments, 1,242 frames in 15 s) played again and again, each pass 15 s after
# the one before, to the length wanted: the same bytes on every run.
#
# Usage: bench/log_replay.sh [--smoke] [BUILD_DIR]
#   BUILD_DIR  a build with the listener (default: build-bench beside bench/)
#   --smoke    a small log and one round: proves that the figures can be made, as CTest does
# Environment: N2K_BENCH_FRAMES (default 1000000), N2K_BENCH_RUNS (rounds, default 9).
set -euo pipefail

smoke=0
if [ "${1:-}" = "--smoke" ]; then
    smoke=1
    shift
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)

listener=$build/n2k-listen
demo=$here/../captures/demo.log
descriptions=$here/../share/n2k-devices.conf
for file in "$listener" "$demo" "$descriptions"; do
    if [ ! -e "$file" ]; then
        echo "log_replay: $file is missing" >&2
        exit 1
    fi
done

# Sizes of the instruction and heap counts in passes of the demo, so that both logs hold the
# same mix and their difference is whole passes.
if [ $smoke = 1 ]; then
    frames=5000
    runs=1
    instruction_passes="1 2"
    heap_passes="1 2"
else
    frames=${N2K_BENCH_FRAMES:-1000000}
    runs=${N2K_BENCH_RUNS:-9}
    instruction_passes="16 48"
    heap_passes="1 80"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first COUNT frames of the demo played again and again into FILE.
make_log() {
    awk -v count="$1" '
    {
        split(substr($1, 2, length($1) - 2), time, ".")
        seconds[NR] = time[1]
        microseconds[NR] = time[2] + 0
        frame[NR] = $2 " " $3
    }
    END {
        period = seconds[NR] - seconds[1] + 1
        for (i = 0; i < count; i++) {
            k = i % NR + 1
            printf "(%d.%06d) %s\n", seconds[k] + int(i / NR) * period, microseconds[k], frame[k]
        }
    }' "$demo" >"$2"
}

demo_frames=$(grep -c . "$demo")

# The four ways of reading: raw or JSON mode, from the file or through a pipe from cat.
kinds="raw-file raw-pipe json-file json-pipe"

# Runs the listener over LOG the KIND's way, after WRAPPER... (valgrind, or nothing), output to
# OUT; its standard error and the wrapper's go to $work/stderr.
run_listener() {
    local kind=$1 log=$2 out=$3
    shift 3
    local mode=()
    case $kind in
    json-*) mode=(-j -c "$descriptions") ;;
    esac
    # The pipe is the point: the listener must read standard input as it comes, not a file.
    # shellcheck disable=SC2002
    case $kind in
    *-file) "$@" "$listener" can0 -r "$log" "${mode[@]}" >"$out" 2>"$work/stderr" ;;
    *-pipe) cat "$log" | "$@" "$listener" can0 -r - "${mode[@]}" >"$out" 2>"$work/stderr" ;;
    esac
}

fail_run() {
    echo "log_replay: $1 failed:" >&2
    cat "$work/stderr" >&2
    exit 1
}

# The wall-clock and CPU seconds of a run over LOG, start-up and exit included:
# "<seconds> <CPU seconds>". Through a pipe, cat's CPU time is counted too.
timed_run() {
    local kind=$1 log=$2 times
    local TIMEFORMAT='%3R %3U %3S'
    if ! times=$({ time run_listener "$kind" "$log" /dev/null; } 2>&1); then
        fail_run "$kind"
    fi
    if [ -s "$work/stderr" ]; then
        fail_run "$kind"
    fi
    awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<<"$times"
}

median() {
    tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

make_log "$frames" "$work/log"
: >"$work/empty.log"
first=$(head -n 1 "$work/log" | tr -d '()' | cut -d ' ' -f 1)
last=$(tail -n 1 "$work/log" | tr -d '()' | cut -d ' ' -f 1)
span=$(awk -v a="$first" -v b="$last" 'BEGIN { printf "%.0f", b - a }')

# What the listener printed is checked once, outside the timed runs: a raw line for every frame
# (the demo holds only data frames of 29 bits and no transport sessions), and the same output
# from the pipe as from the file. The output (190 MB in JSON mode) is counted and summed as it
# comes rather than kept.
checked_output() {
    local kind=$1 filter=$2 result
    if ! result=$(run_listener "$kind" "$work/log" /dev/stdout | $filter) ||
        [ -s "$work/stderr" ]; then
        fail_run "$kind"
    fi
    echo "$result"
}
# Called through checked_output.
# shellcheck disable=SC2317
count_messages() {
    grep -c -e '^PGN: ' -e '^  "pgn": ' || true
}
declare -A sums
for kind in $kinds; do
    sums[$kind]=$(checked_output "$kind" cksum)
done
lines=$(checked_output raw-file count_messages)
if [ "$lines" != "$frames" ]; then
    echo "log_replay: raw mode printed $lines lines for $frames frames" >&2
    exit 1
fi
records=$(checked_output json-file count_messages)
for mode in raw json; do
    if [ "${sums[$mode-file]}" != "${sums[$mode-pipe]}" ]; then
        echo "log_replay: $mode mode printed other output from the pipe than from the file" >&2
        exit 1
    fi
done

# Each round runs the four one after the other, so that they share the load of the moment.
declare -A seconds cpu empty
for ((round = 1; round <= runs; round++)); do
    for kind in $kinds; do
        result=$(timed_run "$kind" "$work/log")
        seconds[$kind]+=" ${result% *}"
        cpu[$kind]+=" ${result#* }"
        result=$(timed_run "$kind" "$work/empty.log")
        empty[$kind]+=" ${result% *}"
    done
done

echo "Decoding a recorded log: $frames frames (the demo's traffic played again and again, $records"
echo "JSON records after the fast-packet reassembly), spanning $span s; output to /dev/null, $runs"
echo "rounds. Times are the listener's whole run, start-up and exit included (an empty log's time"
echo "is beside them); rates and times are medians over the rounds, beside the slowest and the"
echo "fastest round's rates; this machine's figures."
printf '  %-10s %10s %21s %9s %8s %8s %9s %12s
' "reading" "frames/s" "rounds' range"     "ns/frame" "seconds" "CPU s" "empty" "x real time"
for kind in $kinds; do
    s=$(median <<<"${seconds[$kind]}")
    c=$(median <<<"${cpu[$kind]}")
    e=$(median <<<"${empty[$kind]}")
    range=$(tr ' ' '\n' <<<"${seconds[$kind]}" | grep . | sort -g | sed -n '1p;$p' | tr '\n' ' ')
    awk -v n="$frames" -v s="$s" -v r="$range" -v c="$c" -v e="$e" -v span="$span" -v k="$kind" \
        'BEGIN {
            split(r, range, " ")
            printf "  %-10s %10.0f %10.0f-%-10.0f %9.0f %8.3f %8.3f %9.3f %12.0f\n", k, n / s,
                n / range[2], n / range[1], s * 1e9 / n, s, c, e, span / s
        }'
done
# A bus of 250 kbit/s carries at most 1,908 frames of 8 bytes a second (131 bits each, when no
# bit is stuffed): what the slowest reading is beside that, whatever the log's own traffic.
slowest=$(for kind in $kinds; do median <<<"${seconds[$kind]}"; done | sort -g | tail -n 1)
awk -v n="$frames" -v s="$slowest" 'BEGIN {
    printf "  The slowest reading decodes a fully loaded bus (1,908 frames/s) %.0f times as fast\n",
        n / s / 1908
    print "  as it arrives."
}'

# The instructions of the listener's whole run over LOG, counted by callgrind.
collected() {
    local kind=$1 log=$2
    run_listener "$kind" "$log" /dev/null valgrind --tool=callgrind \
        --callgrind-out-file=/dev/null || fail_run "callgrind $kind"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/stderr"
}

echo
small=${instruction_passes%% *}
large=${instruction_passes##* }
small_frames=$((small * demo_frames))
large_frames=$((large * demo_frames))
make_log "$small_frames" "$work/small.log"
make_log "$large_frames" "$work/large.log"
small_records=$("$listener" can0 -r "$work/small.log" -j -c "$descriptions" |
    grep -c '^  "pgn": ' || true)
large_records=$("$listener" can0 -r "$work/large.log" -j -c "$descriptions" |
    grep -c '^  "pgn": ' || true)
echo "Instructions per frame (callgrind), the difference of logs of $small_frames and $large_frames"
echo "frames over the difference of their lengths, start-up and exit left out; the C library's"
echo "share of each read and write included, the kernel's not:"
printf '  %-10s %12s %14s\n' "reading" "per frame" "per message"
for kind in $kinds; do
    once=$(collected "$kind" "$work/small.log")
    more=$(collected "$kind" "$work/large.log")
    case $kind in
    raw-*) messages=$((large_frames - small_frames)) ;;
    json-*) messages=$((large_records - small_records)) ;;
    esac
    awk -v d=$((more - once)) -v f=$((large_frames - small_frames)) -v m="$messages" -v k="$kind" \
        'BEGIN { printf "  %-10s %12.0f %14.0f\n", k, d / f, d / m }'
done

# valgrind's heap summary of a whole run: the number of blocks allocated.
heap_allocs() {
    local kind=$1 log=$2
    rm -f "$work"/valgrind.*
    run_listener "$kind" "$log" /dev/null valgrind --log-file="$work/valgrind.%p" ||
        fail_run "valgrind $kind"
    sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$work"/valgrind.* | tr -d ,
}

echo
echo "Heap allocations of the whole run (valgrind's heap summary):"
printf '  %-10s' ""
for passes in $heap_passes; do
    make_log $((passes * demo_frames)) "$work/heap-$passes.log"
    printf '%16s' "$((passes * demo_frames)) frames"
done
echo
status=0
for kind in $kinds; do
    printf '  %-10s' "$kind"
    previous=""
    for passes in $heap_passes; do
        n=$(heap_allocs "$kind" "$work/heap-$passes.log")
        printf '%16s' "$n"
        if [ -n "$previous" ] && [ "$n" != "$previous" ]; then
            status=1
        fi
        previous=$n
    done
    echo
done
if [ $status = 0 ]; then
    echo "  The allocations do not grow with the length of the log."
else
    echo "  MISSED: the allocations grow with the length of the log."
fi
exit $status
