#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time under ASan and UBSan,
# each on a copy of its seed corpus (the corpus in the repository never
# grows), and fails on any finding.
#
#   fuzz/run.sh BUILD_DIR        e.g. fuzz/run.sh build/fuzz
#
# FUZZ_SECONDS sets the time per target (default 30). Work files go under
# $TMPDIR (or /tmp); a TMPDIR on a RAM file system makes fuzz_purge, which
# syncs every file it writes, several times faster. On a finding the input
# that caused it stays in the artifacts directory that is printed.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$1
seconds=${FUZZ_SECONDS:-30}
here=$(cd "$(dirname "$0")" && pwd)
targets="fuzz_catalog_list fuzz_purge fuzz_numeric_value fuzz_console"

# libFuzzer takes a time of 0 as no limit at all.
case $seconds in
'' | *[!0-9]* | 0*)
    echo "FUZZ_SECONDS must be a whole number of seconds, at least 1" >&2
    exit 2
    ;;
esac

# Absolute, because the targets change directory while an input runs.
work=$(mktemp -d "${TMPDIR:-/tmp}/lotager-fuzz.XXXXXX")
work=$(cd "$work" && pwd)
failed=0
cleanup() {
    if [ "$failed" -eq 0 ]; then
        rm -rf "$work"
    fi
}
trap cleanup EXIT

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for target in $targets; do
    binary=$build/fuzz/$target
    if [ ! -x "$binary" ]; then
        echo "fuzz $target: FAILED (no $binary; configure with -DLOTAGER_FUZZ=ON)"
        failed=1
        continue
    fi
    corpus=$work/corpus/$target
    artifacts=$work/artifacts/$target
    scratch=$work/tmp/$target
    log=$work/$target.log
    mkdir -p "$corpus" "$artifacts" "$scratch"
    cp "$here/corpus/$target"/* "$corpus"/

    status=0
    TMPDIR=$scratch "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=0 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?

    found=$(find "$artifacts" -type f | head -n 1)
    if [ "$status" -ne 0 ] || [ -n "$found" ]; then
        failed=1
        echo "fuzz $target: FAILED (exit status $status)"
        # The report's first lines (what went wrong and where), then its summary.
        grep -m 1 -A 24 -E 'ERROR|runtime error|deadly signal' "$log" | sed 's/^/    /' || true
        grep -E '^SUMMARY|Test unit written' "$log" | sed 's/^/    /' || true
        echo "    log: $log"
        echo "    artifacts: $artifacts"
        continue
    fi
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
    echo "fuzz $target: ok (${runs:-?} runs in ${seconds} s)"
done

if [ "$failed" -ne 0 ]; then
    echo "fuzz: findings or failures above; the work directory $work is kept" >&2
    exit 1
fi
