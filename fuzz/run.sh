#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time.
#   fuzz/run.sh BUILD SECONDS [smoke]
# Each target starts from its seeds (fuzz/corpus/<target>/ and, where they
# fit, the example workshop's files) and keeps what it finds in
# BUILD/corpus/<target>/, so later runs go on from there. "smoke" runs from
# the seeds alone into a throw-away folder. A crash input is written to
# BUILD/crashes/; the run then fails.
set -u
build=$1
seconds=$2
mode=${3:-full}
src=$(cd "$(dirname "$0")/.." && pwd)
shop=$src/examples/shop
tmp=$build/tmp
mkdir -p "$tmp" "$build/crashes"
status=0
found=0

# Seeds from the example workshop, by what each target reads.
seed_shop() {
    target=$1
    out=$2
    [ -d "$shop" ] || return 0
    case $target in
    settings) find "$shop" -name veldar.ini ;;
    catalogue | program_lookup) find "$shop" -name parts.ini ;;
    line_readers) find "$shop" -type f ;;
    path_scan | transfer | program_check) find "$shop" -type f -iname '*.nc' ;;
    esac | while read -r f; do
        cp "$f" "$out/shop-$(echo "$f" | sed "s|^$shop/||; s|/|-|g")"
    done
}

for fuzzer in "$build"/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    found=1
    target=${fuzzer##*/fuzz_}
    seeds=$build/seeds/$target
    rm -rf "$seeds"
    mkdir -p "$seeds"
    seed_shop "$target" "$seeds"
    if [ "$mode" = smoke ]; then
        corpus=$build/smoke/$target
        rm -rf "$corpus"
    else
        corpus=$build/corpus/$target
    fi
    mkdir -p "$corpus"
    kept=$src/fuzz/corpus/$target
    [ -d "$kept" ] || kept=
    log=$build/$target.log
    printf '%-16s %4ss ... ' "$target" "$seconds"
    TMPDIR=$tmp "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
        "$corpus" $kept "$seeds" >"$log" 2>&1
    rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    size=$(ls "$corpus" | wc -l)
    if [ $rc -eq 0 ]; then
        echo "ok: ${runs:-0} runs, corpus $size"
    else
        echo "FAILED (exit $rc), see $log"
        grep -m 5 -E 'check failed|ERROR:|SUMMARY|artifact' "$log" | sed 's/^/    /'
        status=1
    fi
done
rm -rf "$tmp"
if [ $found -eq 0 ]; then
    echo "no fuzz targets in $build"
    exit 1
fi
exit $status
