#!/usr/bin/env bash
# Builds lotager, makes a fresh sample store with dates relative to today in
# a scratch folder and runs "lotager 30" there, in this terminal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build/demo" -DLOTAGER_TESTS=OFF >/dev/null
cmake --build "$top/build/demo" -j "$(nproc)" >/dev/null
store=$(mktemp -d "${TMPDIR:-/tmp}/lotager-demo.XXXXXX")
"$top/build/demo/tools/mkstore" "$store" --catalogs 6 --items 40 --span 60 --seed 7 >/dev/null
cd "$store"
status=0
"$top/build/demo/lotager" 30 || status=$?
echo
echo "lotager ended with status $status. The sample store is in $store:"
ls -l "$store"
echo "Run it again there with: cd $store && $top/build/demo/lotager 30"
