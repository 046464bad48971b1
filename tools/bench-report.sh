#!/usr/bin/env bash
# Runs every benchmark on a release build (build/release) and writes
# docs/benchmarks.md: each goal with its figure (median and worst of RUNS
# runs, default 5), met or not, the machine it ran on and its load, and
# plots drawn by gnuplot into docs/benchmarks/: wall time against the number
# of enclosures beside the ideal, the window's event-loop gaps during a run,
# and one enclosure's device time by step.
#
#   tools/bench-report.sh            # everything (about 15 minutes on 2 cores)
#   RUNS=3 tools/bench-report.sh     # fewer runs per figure
#   LINE_BENCH=0 tools/bench-report.sh   # without the line database's bench
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/install-deps.sh

runs=${RUNS:-5}
build=build/release
docs=docs
plots=$docs/benchmarks
mkdir -p "$plots"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-report.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -G Ninja -DMPTOOL_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target update_bench discovery_bench window_bench cmdpath_bench images_bench >/dev/null

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
cores=$(nproc)
memory=$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
started=$(date -u '+%Y-%m-%d %H:%M UTC')

echo "update_bench ($runs runs of 1..24 enclosures)..."
"$build/bench/update_bench" --runs "$runs" --out "$work/update.txt" >"$work/update.log"
echo "discovery_bench..."
"$build/bench/discovery_bench" search "$runs" "$work/search.txt" >"$work/search.log"
"$build/bench/discovery_bench" >"$work/discovery.log"

echo "window_bench..."
gaps_note=""
if grep -q -- '--gaps-out' bench/window_bench.cpp; then
    : >"$work/gaps-all.txt"
    for run in $(seq 1 "$runs"); do
        QT_QPA_PLATFORM=offscreen "$build/bench/window_bench" --runs 1 --gaps-out "$work/gaps-$run.txt" >>"$work/window.log" 2>&1 || true
    done
else
    gaps_note="window_bench has no --gaps-out option in this tree: no plot of the gaps."
    for run in $(seq 1 "$runs"); do
        QT_QPA_PLATFORM=offscreen "$build/bench/window_bench" >>"$work/window.log" 2>&1 || true
    done
fi

echo "cmdpath_bench, images_bench..."
for b in cmdpath_bench images_bench; do
    "$build/bench/$b" --benchmark_repetitions="$runs" --benchmark_out="$work/$b.csv" \
        --benchmark_out_format=csv >/dev/null 2>&1 || true
done

line_log=""
if [ "${LINE_BENCH:-1}" != 0 ]; then
    echo "line_bench..."
    if ./tools/line-bench.sh "$build" >"$work/line.log" 2>&1; then
        line_log="$work/line.log"
    fi
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# The raw figures stay beside the plots.
cp "$work/update.txt" "$plots/update.txt"
cp "$work/search.txt" "$plots/search.txt"

# ---- figures ----
# median and worst (largest) of a column of numbers on standard input
stats() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) {print "n/a n/a"; exit}
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s\n", m, v[NR]}'; }
fmt() { awk -v x="$1" -v d="${2:-3}" 'BEGIN {if (x == "n/a") print x; else printf "%.*f\n", d, x}'; }
met() { awk -v x="$1" -v g="$2" 'BEGIN {print (x != "n/a" && x + 0 <= g + 0) ? "met" : "not met"}'; }

ratio() { awk -v n="$1" '$1 == "scale" && $2 == n {print $5}' "$work/update.txt" | stats; }
read -r r24 r24w < <(ratio 24)
read -r r8 r8w < <(ratio 8)
read -r ov ovw < <(awk '$1 == "scale" && $2 == 1 && $6 > 0 {print $4 / $6}' "$work/update.txt" | stats)
read -r mem memw < <(awk '$1 == "scale" && $2 == 24 {d = $9 - $8; if (d < 0) d = 0; print d / 24}' "$work/update.txt" | stats)
first1=$(awk '$1 == "scale" && $2 == 1 && $3 == 0 {d = $9 - $8; print d < 0 ? 0 : d}' "$work/update.txt")
read -r s64 s64w < <(awk '$1 == "search" && $2 == "realistic" && $3 == 64 {print $5}' "$work/search.txt" | stats)
read -r s16 s16w < <(awk '$1 == "search" && $2 == "realistic" && $3 == 16 {print $5}' "$work/search.txt" | stats)
read -r _ _ _ rate_ratio < <(awk '$1 == "rate" {print $2, $3, $4, $5}' "$work/update.txt")
passed_all=$(awk '$1 == "scale" && $10 != 1 {bad = 1} END {print bad ? "no" : "yes"}' "$work/update.txt")

gap_med=n/a
gap_worst=n/a
if [ -z "$gaps_note" ]; then
    for f in "$work"/gaps-*.txt; do
        [ -s "$f" ] && awk 'BEGIN {m = 0} {if ($2 > m) m = $2} END {print m}' "$f"
    done | stats >"$work/gapstats.txt" || true
    read -r gap_med gap_worst <"$work/gapstats.txt" || true
    if [ ! -s "$work/gaps-1.txt" ]; then
        gaps_note="window_bench wrote no gaps: no plot of the gaps."
    fi
fi

# ---- plots ----
awk '$1 == "scale" {print $2, $4}' "$work/update.txt" | sort -n -k1,1 |
    awk '{k = $1; v[k] = v[k] " " $2} END {for (k in v) print k, v[k]}' | sort -n |
    while read -r n rest; do
        read -r med worst < <(printf '%s\n' $rest | stats)
        best=$(printf '%s\n' $rest | sort -g | head -1)
        echo "$n $med $best $worst"
    done >"$work/scale.dat"
one=$(awk '$1 == 1 {print $2}' "$work/scale.dat")
gnuplot <<EOF
set terminal pngcairo size 800,480 font "DejaVu Sans,10"
set output "$plots/scaling.png"
set title "Full update in parallel, realistic timing (${cores} cores)"
set xlabel "enclosures"
set ylabel "wall time [s]"
set xrange [0:25]
set yrange [0:*]
set key bottom right
set grid
plot "$work/scale.dat" using 1:2:3:4 with yerrorlines title "measured (median, best to worst of $runs)", \
     $one title "ideal: one enclosure's time" with lines dashtype 2, \
     $one * 1.10 title "goal at 24: 1.10 x one" with lines dashtype 3
EOF

awk '$1 == "step" {gsub(/"/, "", $2); print}' "$work/update.txt" |
    awk '{printf "\"%s\" %s %s %s %s %s %s %s\n", $2, $4, $5, $6, $7, $8, $9, $10}' >"$work/steps.dat"
gnuplot <<EOF
set terminal pngcairo size 900,480 font "DejaVu Sans,10"
set output "$plots/device-time.png"
set title "One enclosure's modelled device time by step"
set ylabel "ms"
set style data histograms
set style histogram rowstacked
set style fill solid 0.8 border -1
set boxwidth 0.7
set key outside right
set grid y
plot "$work/steps.dat" using 2:xtic(1) title "round trips and transfers", \
     "" using 3 title "erase", "" using 4 title "program", "" using 5 title "read-back", \
     "" using 6 title "other reads", "" using 7 title "restart waits", "" using 8 title "other"
EOF

if [ -z "$gaps_note" ]; then
    gnuplot <<EOF
set terminal pngcairo size 800,480 font "DejaVu Sans,10"
set output "$plots/gui-gaps.png"
set title "Window: event-loop gaps during an 8-enclosure run (first run)"
set xlabel "ms since F6"
set ylabel "gap [ms]"
set yrange [0:20<*]
set grid
plot "$work/gaps-1.txt" using 1:2 with impulses title "gap", 16 with lines dashtype 2 lw 2 title "one frame (16 ms)"
EOF
fi

# ---- the page ----
{
    echo "# Benchmarks"
    echo
    echo "Written by \`tools/bench-report.sh\` on $started from a release build; each figure is the median and"
    echo "the worst of $runs runs (raw figures: benchmarks/update.txt, benchmarks/search.txt). Machine: $cores cores ($cpu_model), $memory; load average"
    echo "$load_before at the start and $load_after at the end (other work shared the machine: figures on"
    echo "a loaded 2-core machine are noisier and slower than on a quiet one)."
    echo
    echo "## Goals"
    echo
    echo "| goal | figure (median / worst) | | why |"
    echo "|---|---|---|---|"
    echo "| 24 enclosures on three 8-port hubs: wall time ≤ 1.10 × one enclosure's | $(fmt "$r24") × / $(fmt "$r24w") × | $(met "$r24" 1.10) | every device passed in every run: $passed_all; the page step locks only the serial, the search's and the line's per-device work runs side by side |"
    echo "| 8 enclosures: ≤ 1.03 × one | $(fmt "$r8") × / $(fmt "$r8w") × | $(met "$r8" 1.03) | as above |"
    echo "| search of 64 enclosures, realistic profile: ≤ 200 ms | $(fmt "$s64" 1) ms / $(fmt "$s64w" 1) ms | $(met "$s64" 200) | target tests of up to 16 devices at once (16 enclosures: $(fmt "$s16" 1) ms) |"
    echo "| host overhead, one enclosure: wall ≤ 1.01 × modelled device time | $(fmt "$ov" 4) × / $(fmt "$ovw" 4) × | $(met "$ov" 1.01) | what is left: the wake-ups of the threads that sleep for the modelled times and the hand-over of each arrival after a restart, both stretched by the machine's load, and the flushed write of the configuration file |"
    echo "| peak resident memory the tool adds per enclosure (24 enclosures) ≤ 4 MiB | $(fmt "$mem" 2) MiB / $(fmt "$memw" 2) MiB | $(met "$mem" 4) | peak during the run over the searched line at rest (whose emulated flash images are resident already), the emulator's own buffers during the run counted in; the runs share one process, so a later run reuses the heap of earlier ones: the first run of a fresh process (one enclosure) added $(fmt "$first1" 2) MiB in all |"
    if [ -n "$gaps_note" ]; then
        echo "| window: longest event-loop gap, F6 included, ≤ 16 ms | see window_bench below | n/a | $gaps_note |"
    else
        echo "| window: longest event-loop gap, F6 included, ≤ 16 ms | $(fmt "$gap_med" 1) ms / $(fmt "$gap_worst" 1) ms | $(met "$gap_med" 16) | from window_bench --gaps-out |"
    fi
    echo "| modelled write rate against the flash's program limit (today's start: 0.35) | $(fmt "$rate_ratio" 3) | stated | pieces cut at the 64 KiB erase blocks, a large piece written as its whole erased block, the page not rewritten when a firmware write left it whole; every written byte still read back |"
    echo
    echo "## Wall time against the number of enclosures"
    echo
    echo "![Wall time against enclosures](benchmarks/scaling.png)"
    echo
    echo '```'
    cat "$work/update.log"
    echo '```'
    echo
    echo "## Where one enclosure's device time goes"
    echo
    echo "![Device time by step](benchmarks/device-time.png)"
    echo
    echo "The flash's own limits come from the emulator's realistic timing profile; the write rate counts the"
    echo "image and page bytes over the device time of the steps that write them (restart waits aside)."
    echo
    echo "## The window during a run"
    echo
    if [ -z "$gaps_note" ]; then
        echo "![Event-loop gaps](benchmarks/gui-gaps.png)"
    else
        echo "$gaps_note"
    fi
    echo
    echo '```'
    cat "$work/window.log"
    echo '```'
    echo
    echo "## Search and arrivals"
    echo
    echo '```'
    cat "$work/search.log" "$work/discovery.log"
    echo '```'
    echo
    echo "## Command path and images (Google Benchmark, $runs repetitions)"
    echo
    echo "| benchmark | median | worst | unit |"
    echo "|---|---|---|---|"
    for b in cmdpath_bench images_bench; do
        [ -s "$work/$b.csv" ] || continue
        awk -F, 'NR > 1 && $1 !~ /_(mean|median|stddev|cv)"?$/ && $1 != "" {
                 gsub(/"/, "", $1); print $1, $4, $5}' "$work/$b.csv" |
            awk '{t[$1] = t[$1] " " $2; u[$1] = $3} END {for (k in t) print k, u[k], t[k]}' | sort |
            while read -r name unit rest; do
                read -r med worst < <(printf '%s\n' $rest | stats)
                echo "| $name | $(fmt "$med" 1) | $(fmt "$worst" 1) | $unit (CPU time) |"
            done
    done
    echo
    echo "## The line database"
    echo
    if [ -n "$line_log" ]; then
        echo '```'
        cat "$line_log"
        echo '```'
    else
        echo "Not run (LINE_BENCH=0, or its throwaway PostgreSQL cluster could not start)."
    fi
} >"$docs/benchmarks.md"
echo "wrote $docs/benchmarks.md and $plots/*.png"
