#!/usr/bin/env bash
# Benchmark of lotager against a plain copy of the same bytes.
#
# Builds a Release lotager, mkstore and the two helpers of bench/ with CMake,
# then, for a small store (about 10 MB) and a large one, times
# `lotager DAYS KEYWORDS` and the baseline (every catalog copied with a large
# buffer, synced and renamed over itself) on fresh copies of the store,
# alternating, and prints both medians, their ratio and the peak resident
# memory of each.
#
# Settings (environment):
#   BENCH_ROUNDS        rounds per store size             (default 5)
#   BENCH_CATALOGS      catalogs per store                (default 29)
#   BENCH_ITEMS         items per catalog, large store    (default 40000)
#   BENCH_SMALL_ITEMS   items per catalog, small store    (default 1150)
#   BENCH_SPAN          item dates spread over this many days back from
#                       today                             (default 548:
#                       a third of the items are older than 365 days)
#   BENCH_DAYS          lotager's day count               (default 365)
#   BENCH_KEYWORDS      lotager's keywords                (default SOLD)
#   BENCH_SEED          mkstore's seed                    (default 1)
#   BENCH_BUILD_DIR     build directory                   (default build-bench)
#   CXX                 the compiler, when the build
#                       directory is configured first     (CMake's default)
# The stores live in a scratch directory under ${TMPDIR:-/tmp}, removed at
# the end; the large default store needs about 1.1 GB there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${BENCH_ROUNDS:-5}
catalogs=${BENCH_CATALOGS:-29}
items=${BENCH_ITEMS:-40000}
small_items=${BENCH_SMALL_ITEMS:-1150}
span=${BENCH_SPAN:-548}
days=${BENCH_DAYS:-365}
keywords=${BENCH_KEYWORDS-SOLD}
seed=${BENCH_SEED:-1}
build=${BENCH_BUILD_DIR:-$root/build-bench}
command_text="lotager $days${keywords:+ $keywords}"

for setting in rounds catalogs items small_items span days; do
    if ! [[ ${!setting} =~ ^[1-9][0-9]*$ ]]; then
        echo "run.sh: bad value for $setting: ${!setting}" >&2
        exit 1
    fi
done
if ! [[ $seed =~ ^[0-9]+$ ]]; then
    echo "run.sh: bad value for seed: $seed" >&2
    exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lotager-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# --- build -----------------------------------------------------------------

echo "building (Release) in $build ..."
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOTAGER_TESTS=OFF &&
    cmake --build "$build" --target lotager mkstore bench_measure bench_baseline \
        -j "$(nproc 2>/dev/null || echo 2)"; } >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    echo "run.sh: build failed" >&2
    exit 1
fi
lotager=$build/lotager
mkstore=$build/tools/mkstore
measure=$build/bench/measure
baseline=$build/bench/baseline

# --- helpers ---------------------------------------------------------------

median() {
    sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

maximum() {
    sort -g | tail -n 1
}

# Sum of the catalog files' sizes in a store directory.
catalog_bytes() {
    local total=0 file
    for file in "$1"/cat[0-9][0-9].cat; do
        [[ -e $file ]] || continue
        total=$((total + $(stat -c %s "$file")))
    done
    echo "$total"
}

item_count() {
    od -An -td2 -j2 -N2 "$1/warelot.dat" | tr -d ' '
}

fresh_copy() {
    rm -rf "$scratch/work"
    cp -a "$scratch/store" "$scratch/work"
    sync
}

# run_one NAME PROGRAM [ARG...]: times one run on a fresh copy; sets
# run_seconds and run_kib.
run_one() {
    local name=$1
    shift
    fresh_copy
    if ! (cd "$scratch/work" &&
        "$measure" "$scratch/result" "$@" </dev/null >"$scratch/out" 2>"$scratch/err"); then
        cat "$scratch/err" >&2
        echo "run.sh: cannot measure $name" >&2
        exit 1
    fi
    local status
    read -r run_seconds run_kib status <"$scratch/result"
    if ((status != 0)); then
        echo "run.sh: $name ended with status $status" >&2
        cat "$scratch/out" "$scratch/err" >&2
        exit 1
    fi
}

fs_type=$(stat -f -c %T "$scratch" 2>/dev/null || echo unknown)
summary=()

# bench_size LABEL ITEMS_PER_CATALOG
bench_size() {
    local label=$1 per_catalog=$2
    rm -rf "$scratch/store" "$scratch/work"
    "$mkstore" "$scratch/store" --catalogs "$catalogs" --items "$per_catalog" \
        --span "$span" --seed "$seed" >/dev/null
    local total_items=$((catalogs * per_catalog))
    local bytes
    bytes=$(catalog_bytes "$scratch/store")
    echo
    printf '%s store: %d catalogs x %d items = %d items, %.1f MB of catalogs (%s)\n' \
        "$label" "$catalogs" "$per_catalog" "$total_items" \
        "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$fs_type"

    local lotager_times=() lotager_kib=() baseline_times=() baseline_kib=()
    local round
    for ((round = 1; round <= rounds; round++)); do
        # Alternate which of the two goes first.
        local order=(lotager baseline)
        if ((round % 2 == 0)); then
            order=(baseline lotager)
        fi
        local which
        for which in "${order[@]}"; do
            if [[ $which == lotager ]]; then
                # shellcheck disable=SC2086 # the keywords are separate arguments
                run_one lotager "$lotager" "$days" $keywords
                lotager_times+=("$run_seconds")
                lotager_kib+=("$run_kib")
                if ((round == 1)); then
                    local left removed header_drop
                    left=$(catalog_bytes "$scratch/work")
                    removed=$(((bytes - left) / 304))
                    header_drop=$(((($(item_count "$scratch/store") - $(item_count "$scratch/work")) % 65536 + 65536) % 65536))
                    printf '  %s removes %d of %d items (%.1f%%)\n' "$command_text" \
                        "$removed" "$total_items" \
                        "$(awk -v r="$removed" -v t="$total_items" 'BEGIN { print 100 * r / t }')"
                    if ((header_drop != removed % 65536)); then
                        echo "  warning: the header's item count fell by $header_drop" >&2
                    fi
                fi
            else
                run_one baseline "$baseline"
                baseline_times+=("$run_seconds")
                baseline_kib+=("$run_kib")
                if ((round == 1)) && ! cmp -s "$scratch/store/cat01.cat" "$scratch/work/cat01.cat"; then
                    echo "run.sh: the baseline changed cat01.cat" >&2
                    exit 1
                fi
            fi
        done
        printf '  round %d: lotager %.3f s   baseline %.3f s\n' "$round" \
            "${lotager_times[-1]}" "${baseline_times[-1]}"
    done

    local lotager_median baseline_median lotager_peak baseline_peak ratio
    lotager_median=$(printf '%s\n' "${lotager_times[@]}" | median)
    baseline_median=$(printf '%s\n' "${baseline_times[@]}" | median)
    lotager_peak=$(printf '%s\n' "${lotager_kib[@]}" | maximum)
    baseline_peak=$(printf '%s\n' "${baseline_kib[@]}" | maximum)
    ratio=$(awk -v a="$lotager_median" -v b="$baseline_median" 'BEGIN { printf "%.2f", a / b }')
    printf '  median: lotager %.3f s, baseline %.3f s, ratio %s\n' \
        "$lotager_median" "$baseline_median" "$ratio"
    printf '  peak resident memory: lotager %d KiB, baseline %d KiB\n' \
        "$lotager_peak" "$baseline_peak"
    summary+=("$(printf '%-6s %9d %8.1f %10.3f %10.3f %6s %12d' "$label" "$total_items" \
        "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$lotager_median" \
        "$baseline_median" "$ratio" "$lotager_peak")")
}

echo "$command_text, $rounds rounds, stores in $fs_type under ${TMPDIR:-/tmp}"
bench_size small "$small_items"
bench_size large "$items"

echo
printf '%-6s %9s %8s %10s %10s %6s %12s\n' store items MB lotager_s baseline_s ratio lotager_KiB
printf '%s\n' "${summary[@]}"
