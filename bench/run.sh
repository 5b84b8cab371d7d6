#!/usr/bin/env bash
# Benchmark of lotager against a plain copy of the same bytes.
#
# Builds a Release lotager, mkstore and the helpers of bench/ with CMake,
# then, on each file system it can use (the one under TMPDIR, a tmpfs, and
# an XFS file system with reflink on a loop device), for a small store
# (about 10 MB) and a large one, times two runs of `lotager DAYS KEYWORDS`
# against the baseline (every catalog copied with a large buffer, synced and
# renamed over itself), each on fresh copies of the store, alternating:
#   steady  the store as a previous run left it, so nothing is removed and
#           every catalog is replaced by an identical copy (the daily run);
#   first   the store as made, with a third of its items old enough to go.
# On XFS the steady run is also set against its floor, `baseline --share`:
# every byte read, as a purge must to see each record, and the whole file
# shared by the kernel, with the same syncs and renames as the baseline.
# It prints both medians, their ratio, the paired ratio (the median of each
# round's own ratio: a round times both close together, so a machine whose
# speed drifts from round to round moves it less) and the peak resident
# memory of each, and, on each file system, what a run of kept bytes costs by
# the kernel and by writing (bench/runs).
#
# Settings (environment):
#   BENCH_ROUNDS        rounds per store and run          (default 5)
#   BENCH_CATALOGS      catalogs per store                (default 29)
#   BENCH_ITEMS         items per catalog, large store    (default 40000)
#   BENCH_SMALL_ITEMS   items per catalog, small store    (default 1150)
#   BENCH_SPAN          item dates spread over this many days back from
#                       today                             (default 548:
#                       a third of the items are older than 365 days)
#   BENCH_DAYS          lotager's day count               (default 365)
#   BENCH_KEYWORDS      lotager's keywords                (default none)
#   BENCH_SEED          mkstore's seed                    (default 1)
#   BENCH_FILESYSTEMS   which file systems: any of "own tmpfs xfs"
#                                                         (default all three)
#   BENCH_BUILD_DIR     build directory                   (default build-bench)
#   CXX                 the compiler, when the build
#                       directory is configured first     (CMake's default)
# The stores live in a scratch directory under ${TMPDIR:-/tmp}, removed at
# the end; the large default store needs about 1.1 GB there, and as much
# again on each further file system. Run as root, the script mounts the
# tmpfs and the XFS loop image (a sparse file in the scratch directory) in a
# mount namespace of its own, so they go with it; otherwise it uses
# /dev/shm for tmpfs and skips XFS.
set -euo pipefail

# Mounts made from here on are this script's own.
if [[ $(id -u) == 0 && -z ${BENCH_OWN_MOUNTS:-} ]] && command -v unshare >/dev/null; then
    BENCH_OWN_MOUNTS=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${BENCH_ROUNDS:-5}
catalogs=${BENCH_CATALOGS:-29}
items=${BENCH_ITEMS:-40000}
small_items=${BENCH_SMALL_ITEMS:-1150}
span=${BENCH_SPAN:-548}
days=${BENCH_DAYS:-365}
keywords=${BENCH_KEYWORDS-}
seed=${BENCH_SEED:-1}
filesystems=${BENCH_FILESYSTEMS:-own tmpfs xfs}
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
for fs in $filesystems; do
    if ! [[ $fs =~ ^(own|tmpfs|xfs)$ ]]; then
        echo "run.sh: bad value in BENCH_FILESYSTEMS: $fs" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/lotager-bench.XXXXXX")
mounted=()
shm_dir=
cleanup() {
    local dir
    for dir in "${mounted[@]}"; do
        umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
    done
    [[ -z $shm_dir ]] || rm -rf "$shm_dir"
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- build -----------------------------------------------------------------

echo "building (Release) in $build ..."
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOTAGER_TESTS=OFF &&
    cmake --build "$build" --target lotager mkstore bench_measure bench_baseline bench_runs \
        -j "$(nproc 2>/dev/null || echo 2)"; } >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    echo "run.sh: build failed" >&2
    exit 1
fi
lotager=$build/lotager
mkstore=$build/tools/mkstore
measure=$build/bench/measure
baseline=$build/bench/baseline
runs=$build/bench/runs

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

# run_one DIR STORE NAME PROGRAM [ARG...]: times one run on a fresh copy of
# DIR/STORE in DIR/work; sets run_seconds and run_kib.
run_one() {
    local dir=$1 store=$2 name=$3
    shift 3
    rm -rf "$dir/work"
    cp -a "$dir/$store" "$dir/work"
    sync
    if ! (cd "$dir/work" &&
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

# --- the file systems ------------------------------------------------------

# The file system's type as mount names it (stat -f says ext2/ext3 for ext4).
fs_type() {
    findmnt -n -o FSTYPE -T "$1" 2>/dev/null || stat -f -c %T "$1" 2>/dev/null || echo unknown
}
own_type=$(fs_type "$scratch")
fs_labels=()
fs_dirs=()

add_filesystem() {
    fs_labels+=("$1")
    fs_dirs+=("$2")
    echo "file system $1: $2"
}

# A tmpfs of our own, or /dev/shm: sets found_dir, or why_not.
find_tmpfs() {
    found_dir=
    why_not="no tmpfs to be had"
    local dir
    if [[ -n ${BENCH_OWN_MOUNTS:-} ]]; then
        dir=$scratch/tmpfs
        mkdir "$dir"
        if mount -t tmpfs -o size=4g lotager-bench "$dir" 2>"$scratch/mount.err"; then
            mounted+=("$dir")
            found_dir=$dir
            return
        fi
        why_not="mount -t tmpfs: $(tr '\n' ' ' <"$scratch/mount.err")"
    fi
    if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] &&
        dir=$(mktemp -d /dev/shm/lotager-bench.XXXXXX 2>/dev/null); then
        shm_dir=$dir
        found_dir=$dir
    fi
}

# An XFS file system with reflink on a loop image in the scratch directory:
# sets found_dir, or why_not.
find_xfs() {
    found_dir=
    if [[ -z ${BENCH_OWN_MOUNTS:-} ]]; then
        why_not="not root: no loop mount"
        return
    fi
    if ! command -v mkfs.xfs >/dev/null; then
        why_not="mkfs.xfs is not installed (package xfsprogs)"
        return
    fi
    local image=$scratch/xfs.img dir=$scratch/xfs
    mkdir "$dir"
    if ! { truncate -s 4G "$image" && mkfs.xfs -q -m reflink=1 "$image" &&
        mount -o loop "$image" "$dir"; } 2>"$scratch/mount.err"; then
        why_not=$(tr '\n' ' ' <"$scratch/mount.err")
        return
    fi
    mounted+=("$dir")
    found_dir=$dir
}

for fs in $filesystems; do
    case $fs in
    own)
        mkdir "$scratch/own"
        add_filesystem "$own_type" "$scratch/own"
        ;;
    tmpfs)
        if [[ $own_type == tmpfs ]] && [[ " $filesystems " == *" own "* ]]; then
            continue
        fi
        find_tmpfs
        if [[ -n $found_dir ]]; then
            add_filesystem tmpfs "$found_dir"
        else
            echo "file system tmpfs: skipped ($why_not)"
        fi
        ;;
    xfs)
        find_xfs
        if [[ -n $found_dir ]]; then
            add_filesystem xfs-reflink "$found_dir"
        else
            echo "file system xfs-reflink: skipped ($why_not)"
        fi
        ;;
    esac
done
if ((${#fs_labels[@]} == 0)); then
    echo "run.sh: no file system to measure on" >&2
    exit 1
fi

# --- the benchmark -----------------------------------------------------------

summary=()

# bench_store LABEL ITEMS_PER_CATALOG: makes the store and its purged
# version once, then times both runs on every file system.
bench_store() {
    local label=$1 per_catalog=$2
    rm -rf "$scratch/first" "$scratch/steady"
    "$mkstore" "$scratch/first" --catalogs "$catalogs" --items "$per_catalog" \
        --span "$span" --seed "$seed" >/dev/null
    # The steady store: what a run leaves, without its backups.
    cp -a "$scratch/first" "$scratch/steady"
    # shellcheck disable=SC2086 # the keywords are separate arguments
    if ! (cd "$scratch/steady" && "$lotager" "$days" $keywords </dev/null >/dev/null 2>&1); then
        echo "run.sh: the first run on the $label store failed" >&2
        exit 1
    fi
    rm -f "$scratch/steady"/*.bak
    local i
    for i in "${!fs_labels[@]}"; do
        local fs=${fs_labels[i]} dir=${fs_dirs[i]}
        rm -rf "$dir/first" "$dir/steady"
        cp -a "$scratch/first" "$scratch/steady" "$dir/"
        local run
        for run in steady first; do
            bench_one "$label" "$fs" "$dir" "$run"
        done
        rm -rf "$dir/first" "$dir/steady" "$dir/work"
    done
}

# bench_one STORE FS DIR RUN
bench_one() {
    local label=$1 fs=$2 dir=$3 run=$4
    local bytes items_before removed=0 total_items
    bytes=$(catalog_bytes "$dir/$run")
    total_items=$((bytes / 304))
    items_before=$(item_count "$dir/$run")
    echo
    printf '%s store on %s, %s run: %d catalogs, %.1f MB of catalogs\n' "$label" "$fs" "$run" \
        "$catalogs" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"

    local lotager_times=() lotager_kib=() baseline_times=() baseline_kib=() round_ratios=()
    local floor_times=() with_floor=
    if [[ $run == steady && $fs == xfs-reflink ]]; then
        with_floor=1
    fi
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
                run_one "$dir" "$run" lotager "$lotager" "$days" $keywords
                lotager_times+=("$run_seconds")
                lotager_kib+=("$run_kib")
                if ((round == 1)); then
                    local left header_drop
                    left=$(catalog_bytes "$dir/work")
                    removed=$(((bytes - left) / 304))
                    header_drop=$((((items_before - $(item_count "$dir/work")) % 65536 + 65536) % 65536))
                    printf '  %s removes %d items (%.1f%%)\n' "$command_text" "$removed" \
                        "$(awk -v r="$removed" -v t="$total_items" 'BEGIN { print 100 * r / t }')"
                    if ((header_drop != removed % 65536)); then
                        echo "  warning: the header's item count fell by $header_drop" >&2
                    fi
                    if [[ $run == steady ]] && ! cmp -s "$dir/$run/cat01.cat" "$dir/work/cat01.cat"; then
                        echo "run.sh: the steady run changed cat01.cat" >&2
                        exit 1
                    fi
                fi
            else
                run_one "$dir" "$run" baseline "$baseline"
                baseline_times+=("$run_seconds")
                baseline_kib+=("$run_kib")
                if ((round == 1)) && ! cmp -s "$dir/$run/cat01.cat" "$dir/work/cat01.cat"; then
                    echo "run.sh: the baseline changed cat01.cat" >&2
                    exit 1
                fi
            fi
        done
        if [[ -n $with_floor ]]; then
            run_one "$dir" "$run" "baseline --share" "$baseline" --share
            floor_times+=("$run_seconds")
        fi
        round_ratios+=("$(awk -v a="${lotager_times[-1]}" -v b="${baseline_times[-1]}" \
            'BEGIN { print a / b }')")
        printf '  round %d: lotager %.3f s   baseline %.3f s   ratio %.2f\n' "$round" \
            "${lotager_times[-1]}" "${baseline_times[-1]}" "${round_ratios[-1]}"
    done

    local lotager_median baseline_median lotager_peak baseline_peak ratio paired
    lotager_median=$(printf '%s\n' "${lotager_times[@]}" | median)
    baseline_median=$(printf '%s\n' "${baseline_times[@]}" | median)
    lotager_peak=$(printf '%s\n' "${lotager_kib[@]}" | maximum)
    baseline_peak=$(printf '%s\n' "${baseline_kib[@]}" | maximum)
    ratio=$(awk -v a="$lotager_median" -v b="$baseline_median" 'BEGIN { printf "%.2f", a / b }')
    paired=$(printf '%s\n' "${round_ratios[@]}" | median | awk '{ printf "%.2f", $1 }')
    printf '  median: lotager %.3f s, baseline %.3f s, ratio %s, paired ratio %s\n' \
        "$lotager_median" "$baseline_median" "$ratio" "$paired"
    printf '  peak resident memory: lotager %d KiB, baseline %d KiB\n' \
        "$lotager_peak" "$baseline_peak"
    local floor=-
    if [[ -n $with_floor ]]; then
        local floor_median
        floor_median=$(printf '%s\n' "${floor_times[@]}" | median)
        floor=$(awk -v a="$floor_median" -v b="$baseline_median" 'BEGIN { printf "%.2f", a / b }')
        printf '  floor (baseline --share): %.3f s, ratio %s against the baseline\n' \
            "$floor_median" "$floor"
    fi
    summary+=("$(printf '%-12s %-6s %-6s %8d %7.1f %7.1f%% %9.3f %10.3f %6s %6s %5s %11d' "$fs" \
        "$label" "$run" "$total_items" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" \
        "$(awk -v r="$removed" -v t="$total_items" 'BEGIN { print 100 * r / t }')" \
        "$lotager_median" "$baseline_median" "$ratio" "$paired" "$floor" "$lotager_peak")")
}

echo "$command_text, $rounds rounds, on: ${fs_labels[*]}"
bench_store small "$small_items"
bench_store large "$items"

for i in "${!fs_labels[@]}"; do
    echo
    echo "a run of kept bytes on ${fs_labels[i]}, by the kernel and by writing (bench/runs):"
    (cd "${fs_dirs[i]}" && "$runs")
done

echo
printf '%-12s %-6s %-6s %8s %7s %8s %9s %10s %6s %6s %5s %11s\n' fs store run items MB removed \
    lotager_s baseline_s ratio paired floor lotager_KiB
printf '%s\n' "${summary[@]}"
