#!/usr/bin/env bash
# Builds lotager and runs every test: a g++ build, a clang++ build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a
# bounded time, and the format and lint checks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "== g++ build and tests"
configure_and_build build/gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
ctest --test-dir build/gcc --output-on-failure -j "$jobs"

echo "== clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer, and tests"
configure_and_build build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DLOTAGER_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -d fuzz ]; then
    echo "== fuzz targets (libFuzzer, ASan and UBSan)"
    configure_and_build build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DLOTAGER_FUZZ=ON -DLOTAGER_TESTS=OFF
    fuzz/run.sh build/fuzz
fi

echo "== format and lint"
files=$(git ls-files 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'bench/*.cpp')
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
# shellcheck disable=SC2086
clang-tidy --quiet -p build/gcc $(git ls-files 'src/*.cpp') 2>/dev/null
echo "all checks passed"
