#!/bin/sh
# Runs a Windows program under Wine as the tests of the Windows build do:
#
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENT...]   runs it, its status its own
#   scripts/wine-run.sh --start                     makes the prefix, starts Wine
#   scripts/wine-run.sh --stop                      stops Wine
#
# WINEPREFIX names the prefix (an absolute path; the Windows build uses
# wine-prefix in its build directory). Wine runs quietly (WINEDEBUG=-all:
# without it every run warns of the missing 32-bit Wine), without a display
# or the Mono and Gecko installers, and in a UTF-8 locale, without which it
# mangles non-ASCII arguments on their way into the Windows command line.
# TZ passes on as it is: Wine makes it the zone of the Windows machine.
#
# Before the first program, the prefix is made if there is none, and a
# persistent wineserver is started with Wine's own services, their standard
# streams on a log beside the prefix. Started by a program instead, the services would
# keep that program's output pipe open, and ctest would wait for them to
# end (forever, with a persistent server). Every run asks; runs at once
# (ctest -j) wait for each other here. --stop ends the server and the
# services.
set -eu
case "${WINEPREFIX:-}" in
/*) ;;
*)
    echo "wine-run.sh: WINEPREFIX must name the prefix, an absolute path" >&2
    exit 125
    ;;
esac
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY

# What Wine says while the prefix is made and its services start goes to
# $WINEPREFIX.log; a step that fails shows it, with the step and its status.
log=$WINEPREFIX.log

failed() {
    echo "wine-run.sh: $1 (what Wine said, from $log):" >&2
    tail -n 40 "$log" >&2 || true
}

# Makes the prefix if there is none and starts the server and its services:
# 0 when they run, 1 (after saying why) when a step failed. No process
# started here keeps descriptor 9, the lock: a server that held it would
# hold the lock for as long as it runs.
boot_wine() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        status=0
        wineboot -i </dev/null >>"$log" 2>&1 9>&- || status=$?
        wineserver -w >>"$log" 2>&1 9>&- || true
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            failed "wineboot -i (status $status) made no prefix in $WINEPREFIX"
            return 1
        fi
    fi
    # 0: a new server, whose services start now; 2: one runs already.
    status=0
    wineserver -p </dev/null >>"$log" 2>&1 9>&- || status=$?
    case $status in
    0)
        status=0
        wineboot </dev/null >>"$log" 2>&1 9>&- || status=$?
        if [ "$status" -ne 0 ]; then
            failed "wineboot ended with status $status as it started Wine's services"
            return 1
        fi
        ;;
    2) ;;
    *)
        failed "wineserver -p ended with status $status"
        return 1
        ;;
    esac
}

# A start that fails (once seen on a new machine, with nothing to tell why)
# is tried once more, from no server and no prefix.
start_wine() {
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    # Where the file system has no locks, the runs go on unlocked: the check
    # starts Wine once (--start) before the tests run at once.
    flock 9 || echo "wine-run.sh: $WINEPREFIX.lock cannot be locked; going on without it" >&2
    if ! boot_wine; then
        echo "wine-run.sh: trying once more, from a new prefix" >&2
        wineserver -k </dev/null >>"$log" 2>&1 9>&- || true
        wineserver -w >>"$log" 2>&1 9>&- || true
        rm -rf "$WINEPREFIX"
        boot_wine || exit 125
    fi
    exec 9>&-
}

case "${1:-}" in
--start)
    start_wine
    ;;
--stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w
    ;;
"")
    echo "usage: wine-run.sh PROGRAM [ARGUMENT...] | --start | --stop" >&2
    exit 125
    ;;
*)
    start_wine
    exec wine "$@"
    ;;
esac
