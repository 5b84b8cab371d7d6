#!/usr/bin/env bash
# Builds lotager and runs every check, warnings as errors in every build: a
# g++ Release build and its tests, a clang++ build with AddressSanitizer and
# UndefinedBehaviorSanitizer and its tests, the fuzz targets for a bounded
# time, the Windows build (cross-compiled with mingw-w64) with its tests and
# the whole-program tests run against it under Wine, and its ZIP package,
# the Debian package (built from a Release build of the program alone,
# configured as if GoogleTest were not installed) with lintian on it and
# systemd-analyze verify on its example units, and the format and lint
# checks, which come first: they fail in seconds. Works in a git checkout
# and in an unpacked source tarball.
#
# JOBS sets how many jobs build and test at once (default: the processors).
# With CI=true a missing tool fails the check instead of skipping it, and,
# run as root, lintian is installed when it is missing and the package is
# also installed, run and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DLOTAGER_WERROR=ON "$@" >/dev/null
}

configure_and_build() {
    configure "$@"
    cmake --build "$1" -j "$jobs"
}

# A tool that a step needs is missing (what: the step and the package to
# install): with CI=true that fails the check, otherwise the step is skipped
# and says so.
missing_tool() {
    if [ "${CI:-}" = true ]; then
        echo "$1" >&2
        return 1
    fi
    echo "skipped: $1"
}

# The g++ Release build, as the first stage builds it (without the Windows
# build, which the Windows stage adds to its tests later).
configure_gcc() {
    configure build/gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_BUILD_TYPE=Release -DLOTAGER_WINDOWS_PROGRAM=
}

configure_windows() {
    configure build/windows --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
}

have_mingw() {
    command -v x86_64-w64-mingw32-g++-posix >/dev/null
}

# clang-tidy on each file named on standard input, $jobs at once, with the
# arguments: its findings as it gives them, and for a file that it fails on
# what it said on standard error too (a file that does not compile, say);
# for a file that passes that is only the count of the warnings it left out
# (those of the system's headers).
tidy_each() {
    # shellcheck disable=SC2016 # the script is bash's, its words its own
    xargs -P "$jobs" -n 1 bash -c '
        { said=$(clang-tidy --quiet "$@" 2>&1 1>&3); } 3>&1 && exit 0
        status=$?
        printf "clang-tidy failed (status %s) on %s:\n%s\n" "$status" "${!#}" "$said" >&2
        exit 1' clang-tidy "$@"
}

# The C++ sources and headers under the given directories: the files git
# tracks in a checkout, every such file in a tree without one.
source_files() {
    if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
        local dir patterns=()
        for dir in "$@"; do
            patterns+=("$dir/*.cpp" "$dir/*.h")
        done
        git ls-files -- "${patterns[@]}"
    else
        find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort
    fi
}

# The package's files: the program, its man page, its documentation with
# Debian's copyright file and changelog, and the example units.
check_package_contents() {
    local deb=$1 listing path missing=0
    listing=$(dpkg-deb --contents "$deb")
    for path in ./usr/bin/lotager ./usr/share/man/man1/lotager.1.gz \
        ./usr/share/doc/lotager/README.md ./usr/share/doc/lotager/copyright \
        ./usr/share/doc/lotager/changelog.gz \
        ./usr/share/doc/lotager/examples/lotager@.service \
        ./usr/share/doc/lotager/examples/lotager@.timer; do
        if ! grep -q " $path\$" <<<"$listing"; then
            echo "$deb has no $path" >&2
            missing=1
        fi
    done
    return "$missing"
}

# lintian on the package: its tags are shown, and any error (E:) fails. With
# CI=true, run as root, lintian is installed when it is missing.
lint_package() {
    local deb=$1 said status=0
    if ! command -v lintian >/dev/null; then
        if [ "${CI:-}" != true ]; then
            missing_tool "no lintian (Debian: lintian)"
            return
        fi
        if [ "$(id -u)" -ne 0 ]; then
            echo "no lintian, and not root to install it" >&2
            return 1
        fi
        apt-get install -y --no-install-recommends lintian >/dev/null
    fi
    # As root lintian says that it had rather not be; that is no tag.
    said=$(lintian --display-info "$deb" 2>&1) || status=$?
    said=$(grep -v '^running with root privileges is not recommended!$' <<<"$said" || true)
    if [ -n "$said" ]; then
        echo "$said"
    fi
    if grep -q '^E: ' <<<"$said"; then
        echo "lintian reports errors on $deb" >&2
        return 1
    fi
    if [ "$status" -ne 0 ]; then
        echo "lintian ended with status $status on $deb" >&2
        return 1
    fi
    echo "lintian: no errors on $deb"
}

# The package's program says the copyright line of LICENSE after its
# version. root: the package unpacked.
check_version_notice() {
    local root=$1 said licensed
    said=$("$root/usr/bin/lotager" --version | sed -n 2p)
    licensed=$(grep -m 1 '^Copyright ' LICENSE)
    if [ "$said" != "$licensed" ]; then
        echo "lotager --version says '$said' where LICENSE says '$licensed'" >&2
        return 1
    fi
}

# The example units, checked against the package's own files (root: the
# package unpacked): with the units copied to its /etc/systemd/system/, as
# an operator would, and this machine's units beside them (sysinit.target,
# timers.target, ...), systemd-analyze verify looks there for the instance
# var-lib-warelot, its program and its man page; anything it says fails the
# check. As root, the unit's capabilities are tried on another user's store.
check_units() {
    local root=$1 said status=0 manual=--man=yes
    if ! command -v systemd-analyze >/dev/null; then
        missing_tool "no systemd-analyze (Debian: systemd): the units cannot be checked"
        return
    fi
    # The man page of Documentation= is looked up with man (Debian: man-db).
    if ! command -v man >/dev/null; then
        missing_tool "no man (Debian: man-db): the units' manual is not looked up" || return
        manual=--man=no
    fi
    mkdir -p "$root/etc/systemd/system" "$root/usr/lib/systemd"
    cp "$root"/usr/share/doc/lotager/examples/lotager@.* "$root/etc/systemd/system/"
    cp -R /usr/lib/systemd/system "$root/usr/lib/systemd/"
    said=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" "$manual" \
        lotager@var-lib-warelot.service lotager@var-lib-warelot.timer 2>&1) || status=$?
    if [ "$status" -ne 0 ] || [ -n "$said" ]; then
        echo "systemd-analyze verify on the example units (status $status):" >&2
        echo "$said" >&2
        return 1
    fi
    echo "systemd-analyze verify: lotager@.service and lotager@.timer pass"
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: the unit's capabilities on another user's store (needs root)"
    elif ! command -v setpriv >/dev/null; then
        echo "skipped: the unit's capabilities (no setpriv; Debian: util-linux)"
    else
        check_unit_capabilities "$root"
    fi
}

# A store of a user that this machine need not have, in a directory only
# that user may enter: items of the last 34 days (a daily run of 30 days
# removes a tenth of them), or of the days given (60: half of them go).
make_foreign_store() {
    local store=$1 span=${2:-34}
    build/package/tools/mkstore "$store" --catalogs 3 --items 40 --span "$span" >/dev/null
    chown -R 12345:12345 "$store"
    chmod 600 "$store"/*
    chmod 700 "$store"
}

# The store's files with their owners, modes and contents.
store_state() {
    (cd "$1" && stat -c '%n %u:%g %a' -- * && cat -- * | cksum)
}

# The unit's command line on the store in a directory, as systemd would run
# it: the one ExecStart= of lotager@.service, with the unpacked package's
# program (root) in place of /usr/bin/lotager and the directory in place of
# %f and %I (the instance as a path), and "%" in place of "%%". A line that
# this cannot read as systemd would (a prefix such as + or -, quotes,
# another specifier) fails, rather than trying something other than what
# the unit runs. The words go to the array named by the third argument.
unit_command() {
    local root=$1 dir=$2 unit=$1/etc/systemd/system/lotager@.service line word
    local -n words=$3
    local lines=() split=()
    mapfile -t lines < <(sed -n 's/^ExecStart=//p' "$unit")
    if [ "${#lines[@]}" -ne 1 ]; then
        echo "lotager@.service has ${#lines[@]} ExecStart= lines, not one" >&2
        return 1
    fi
    line=${lines[0]}
    line=${line//%%/$'\x01'} # "%%" is a "%" of its own
    if [[ $line != "/usr/bin/lotager "* ]] || [[ $line == *[\"\'\\\;\$]* ]] ||
        [[ ${line//%[fI]/} == *%* ]]; then
        echo "lotager@.service runs '$line': not /usr/bin/lotager with plain" \
            "arguments and %f or %I, which this check can run as systemd would" >&2
        return 1
    fi
    read -ra split <<<"$line"
    words=()
    for word in "${split[@]}"; do
        word=${word//%f/$dir}
        word=${word//%I/$dir}
        words+=("${word//$'\x01'/%}")
    done
    words[0]=$root/usr/bin/lotager
}

# The unit runs as root whoever owns the store, with its capabilities alone:
# its own command line, run with them on another user's store, succeeds and
# leaves that user's files to that user, and with any of them taken away
# fails and changes nothing; on a store that would lose half its records it
# removes nothing.
check_unit_capabilities() {
    local root=$1 capability kept name scratch before status=0
    local granted=() command=()
    for capability in $(sed -n 's/^CapabilityBoundingSet=//p' \
        "$root/etc/systemd/system/lotager@.service"); do
        name=${capability#CAP_}
        granted+=("+${name,,}")
    done
    if [ "${#granted[@]}" -eq 0 ]; then
        echo "lotager@.service grants no capabilities: a root run on another" \
            "user's store is refused" >&2
        return 1
    fi
    scratch=$(mktemp -d)
    make_foreign_store "$scratch/all"
    if ! unit_command "$root" "$scratch/all" command; then
        rm -rf "$scratch"
        return 1
    fi
    if ! setpriv --bounding-set="-all$(printf ',%s' "${granted[@]}")" --no-new-privs \
        "${command[@]}" >"$scratch/out" 2>"$scratch/err"; then
        echo "the unit's capabilities (${granted[*]}) do not do for its run" \
            "(${command[*]}) on another user's store:" >&2
        cat "$scratch/out" "$scratch/err" >&2
        status=1
    elif [ -s "$scratch/out" ] || [ -s "$scratch/err" ]; then
        echo "the unit's run (${command[*]}) ended well but wrote:" >&2
        cat "$scratch/out" "$scratch/err" >&2
        status=1
    elif [ -n "$(find "$scratch/all" ! -user 12345 -o ! -group 12345)" ] ||
        ! compgen -G "$scratch/all/*.bak" >/dev/null; then
        echo "the unit's run with its capabilities removed nothing or did not" \
            "keep the store's owner:" >&2
        ls -ln "$scratch/all" >&2
        status=1
    fi
    # A store that would lose half its records is refused by the unit's
    # --max-delete, and left as it was.
    make_foreign_store "$scratch/stale" 60
    unit_command "$root" "$scratch/stale" command
    before=$(store_state "$scratch/stale")
    if setpriv --bounding-set="-all$(printf ',%s' "${granted[@]}")" --no-new-privs \
        "${command[@]}" >"$scratch/out" 2>"$scratch/err" ||
        [ "$(store_state "$scratch/stale")" != "$before" ] ||
        ! grep -q '^lotager: .*: the run would remove [0-9]* items, more than --max-delete=' \
            "$scratch/err"; then
        echo "the unit's run (${command[*]}) on a store that would lose half its" \
            "records was not refused by its --max-delete, or changed it:" >&2
        cat "$scratch/out" "$scratch/err" >&2
        status=1
    fi
    for capability in "${granted[@]}"; do
        kept=()
        for name in "${granted[@]}"; do
            [ "$name" = "$capability" ] || kept+=("$name")
        done
        make_foreign_store "$scratch/without"
        unit_command "$root" "$scratch/without" command
        before=$(store_state "$scratch/without")
        if setpriv --bounding-set="-all$(printf ',%s' "${kept[@]}")" --no-new-privs \
            "${command[@]}" >/dev/null 2>&1 ||
            [ "$(store_state "$scratch/without")" != "$before" ]; then
            echo "the unit's run without ${capability#+} succeeded on another" \
                "user's store or changed it: the unit need not grant it" >&2
            status=1
        fi
        rm -rf "$scratch/without"
    done
    rm -rf "$scratch"
    if [ "$status" -eq 0 ]; then
        echo "the unit's run ($(sed -n 's/^ExecStart=//p' \
            "$root/etc/systemd/system/lotager@.service")) with its capabilities" \
            "(${granted[*]}) works on another user's store, needs each of them," \
            "and refuses to remove half of it"
    fi
    return "$status"
}

# Installs the package as an operator would, runs the installed program in
# an empty directory and removes the package again. It changes the machine:
# CI only.
install_and_run_package() {
    local deb=$1 version scratch said status=0
    version=$(dpkg-deb --field "$deb" Version)
    apt-get install -y "$PWD/$deb" >/dev/null
    scratch=$(mktemp -d)
    said=$(cd "$scratch" && /usr/bin/lotager --version) || status=$?
    rm -rf "$scratch"
    dpkg --remove lotager >/dev/null
    said=$(head -n 1 <<<"$said")
    if [ "$status" -ne 0 ] || [ "$said" != "lotager $version" ]; then
        echo "the installed lotager --version began '$said' with status $status," \
            "not 'lotager $version'" >&2
        return 1
    fi
}

# The Windows build's tests and package, under Wine in the build's own
# prefix, which its configuration names (LOTAGER_WINEPREFIX) for ctest and
# for the whole-program tests against its lotager.exe alike
# (scripts/wine-run.sh). Wine is stopped however the stage ends.
stop_wine() {
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
        scripts/wine-run.sh --stop || true
    fi
}

# The DLLs that lotager.exe imports must all be Windows' own: a static
# build needs no other.
check_windows_imports() {
    local exe=$1 dll status=0
    for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
        case ${dll,,} in
        kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | ntdll.dll) ;;
        *)
            echo "$exe needs $dll, which Windows does not have" >&2
            status=1
            ;;
        esac
    done
    return "$status"
}

# The ZIP archive's files: the program, the README, the licence and the
# manual as text with Windows' line ends.
check_windows_package() {
    local zip=$1 folder listing path missing=0 unpacked
    folder=$(basename "$zip" .zip)
    listing=$(cmake -E tar tf "$zip")
    for path in lotager.exe README.md LICENSE.txt lotager.txt; do
        if ! grep -qx "$folder/$path" <<<"$listing"; then
            echo "$zip has no $folder/$path" >&2
            missing=1
        fi
    done
    if [ "$(wc -l <<<"$listing")" -ne 4 ]; then
        echo "$zip holds more than its four files:" >&2
        echo "$listing" >&2
        missing=1
    fi
    unpacked=$(mktemp -d)
    (cd "$unpacked" && cmake -E tar xf "$OLDPWD/$zip")
    if ! grep -q $'^NAME\r$' "$unpacked/$folder/lotager.txt"; then
        echo "the manual in $zip has no NAME section" >&2
        missing=1
    fi
    # The README and the licence are this tree's, line for line.
    for path in README.md:README.md LICENSE:LICENSE.txt; do
        if ! sed 's/$/\r/' "${path%%:*}" | cmp -s - "$unpacked/$folder/${path#*:}"; then
            echo "$folder/${path#*:} in $zip is not ${path%%:*} with CR LF line ends" >&2
            missing=1
        fi
    done
    if grep -qv $'\r$' "$unpacked/$folder/lotager.txt"; then
        echo "$folder/lotager.txt in $zip has a line not ended CR LF" >&2
        missing=1
    fi
    rm -rf "$unpacked"
    return "$missing"
}

# Builds lotager.exe with mingw-w64, runs its unit tests under Wine through
# ctest, the Linux build's whole-program tests against it (build/gcc,
# configured once more with LOTAGER_WINDOWS_PROGRAM: the Windows.* tests,
# the comparisons of the two builds among them), its --version, and makes
# and checks its ZIP archive. The time of each step is shown.
windows_stage() {
    local exe=build/windows/lotager.exe started said linux version
    if ! have_mingw || ! command -v wine >/dev/null; then
        missing_tool "no mingw-w64 or no wine (Debian: g++-mingw-w64-x86-64-posix wine wine64):" \
            "the Windows build cannot be checked"
        return
    fi
    trap stop_wine EXIT
    started=$SECONDS
    configure_windows
    cmake --build build/windows -j "$jobs"
    check_windows_imports "$exe"
    echo "built in $((SECONDS - started)) s"
    started=$SECONDS
    WINEPREFIX=$(sed -n 's/^LOTAGER_WINEPREFIX:[A-Z]*=//p' build/windows/CMakeCache.txt)
    export WINEPREFIX
    # Its reasons on standard output too, beside the stage they stop.
    scripts/wine-run.sh --start 2>&1
    echo "Wine started in $((SECONDS - started)) s"
    started=$SECONDS
    ctest --test-dir build/windows --output-on-failure --no-tests=error -j "$jobs"
    echo "unit tests under Wine in $((SECONDS - started)) s"
    started=$SECONDS
    configure_and_build build/gcc -DLOTAGER_WINDOWS_PROGRAM="$PWD/$exe"
    ctest --test-dir build/gcc --output-on-failure --no-tests=error -j "$jobs" -R '^Windows\.'
    echo "whole-program tests against lotager.exe in $((SECONDS - started)) s"
    said=$(scripts/wine-run.sh "$exe" --version | sed -n 1p)
    linux=$(build/gcc/lotager --version | sed -n 1p)
    if [ "$said" != "$linux" ]; then
        echo "wine lotager.exe --version began '$said', the Linux build's '$linux'" >&2
        return 1
    fi
    echo "wine lotager.exe --version: $said"
    version=${linux#lotager }
    rm -f build/windows/lotager-*-win64.zip
    (cd build/windows && cpack -G ZIP >/dev/null)
    check_windows_package "build/windows/lotager-$version-win64.zip"
    echo "build/windows/lotager-$version-win64.zip built"
    stop_wine
    trap - EXIT
}

echo "== format and lint"
source_files src tools tests fuzz bench | xargs clang-format --dry-run --Werror
# clang-tidy reads how each file is compiled from a build's configuration:
# the g++ build's, and for the Windows files the Windows build's with its
# flags and the headers of mingw-w64's C++ library, which clang does not
# find by itself.
configure_gcc
source_files src | grep '\.cpp$' | grep -v '_windows\.cpp$' | tidy_each -p build/gcc
if have_mingw; then
    configure_windows
    mingw_gcc=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
    source_files src | grep '_windows\.cpp$' |
        tidy_each -p build/windows \
            --extra-arg=--target=x86_64-w64-mingw32 \
            --extra-arg=-isystem"$mingw_gcc/include/c++" \
            --extra-arg=-isystem"$mingw_gcc/include/c++/x86_64-w64-mingw32" \
            --extra-arg=-isystem"$mingw_gcc/include/c++/backward"
else
    missing_tool "clang-tidy on the Windows files (no mingw-w64; Debian: g++-mingw-w64-x86-64-posix)"
fi

echo "== g++ Release build and tests"
configure_gcc
cmake --build build/gcc -j "$jobs"
ctest --test-dir build/gcc --output-on-failure --no-tests=error -j "$jobs"

echo "== clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer, and tests"
configure_and_build build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DLOTAGER_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

echo "== fuzz targets (libFuzzer, ASan and UBSan)"
configure_and_build build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLOTAGER_FUZZ=ON -DLOTAGER_TESTS=OFF
fuzz/run.sh build/fuzz

echo "== Windows build (mingw-w64) and its tests under Wine"
windows_stage

echo "== Debian package, from a Release build configured as if GoogleTest were missing"
if command -v dpkg-deb >/dev/null; then
    # GoogleTest left out on purpose: CMake says so, and warns of nothing.
    configured=$(cmake -S . -B build/package -DLOTAGER_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || {
        echo "$configured" >&2
        exit 1
    }
    if grep -q 'CMake Warning' <<<"$configured"; then
        echo "$configured" >&2
        echo "the package's configuration warns" >&2
        exit 1
    fi
    cmake --build build/package -j "$jobs"
    rm -f build/package/lotager_*.deb
    (cd build/package && cpack -G DEB >/dev/null)
    deb=$(echo build/package/lotager_*.deb)
    check_package_contents "$deb"
    lint_package "$deb"
    unpacked=$(mktemp -d)
    dpkg-deb -x "$deb" "$unpacked"
    check_version_notice "$unpacked"
    check_units "$unpacked"
    rm -rf "$unpacked"
    if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
        install_and_run_package "$deb"
        echo "$deb installs and runs"
    else
        echo "$deb built (installed and run with CI=true as root)"
    fi
else
    missing_tool "no dpkg-deb: the Debian package cannot be checked"
fi

echo "all checks passed"
