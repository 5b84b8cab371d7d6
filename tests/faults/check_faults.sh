#!/bin/sh
# Checks the fault injector against the probe: the log enumerates exactly the
# probe's file calls (and none of its terminal, pipe or stdout traffic), the
# chosen call fails with the chosen errno and nothing else changes, a short
# write is short, and the process ends where it is told to.
# Usage: check_faults.sh PROBE LIBRARY
set -u
probe=$1
library=$2
root=$(mktemp -d "${TMPDIR:-/tmp}/faultinject.XXXXXX") || exit 1
trap 'rm -rf "$root"' EXIT
failures=0
run=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run_probe VAR=VALUE...: runs the probe in a fresh directory ($dir) with the
# injector and the given settings; output in $dir.out, exit status in $status.
run_probe() {
    run=$((run + 1))
    dir=$root/run$run
    mkdir "$dir" || exit 1
    env "$@" LD_PRELOAD="$library" "$probe" "$dir" >"$dir.out" 2>"$dir.err" </dev/null
    status=$?
}

# Without a fault the injector is invisible, and the log lists every call.
"$probe" "$root" >"$root/plain.out" || fail "probe without the injector"
run_probe FAULTINJECT_LOG="$root/calls.log"
cmp -s "$root/plain.out" "$dir.out" || fail "counting alone changed the probe's results"
# The log gives the descriptor that each open returned: the one the probe
# got, and the one that the calls after it name.
create=$(sed -n 's/^create \([0-9]*\) 0$/\1/p' "$dir.out")
reading=$(sed -n 's/^open-read \([0-9]*\) 0$/\1/p' "$dir.out")
directory=$(sed -n 's/^open-dir \([0-9]*\) 0$/\1/p' "$dir.out")
source=$(sed -n 's/^create-source \([0-9]*\) 0$/\1/p' "$dir.out")
copy=$(sed -n 's/^create-copy \([0-9]*\) 0$/\1/p' "$dir.out")
[ -n "$create" ] && [ -n "$reading" ] && [ -n "$directory" ] && [ "$create" != "$reading" ] &&
    [ -n "$source" ] && [ -n "$copy" ] && [ "$source" != "$copy" ] ||
    fail "the probe's descriptors: $(cat "$dir.out")"
cp "$root/calls.log" "$root/calls"
cat >"$root/expected" <<EOF
open 1 a fd=$create
write 1 fd=$create count=10
fsync 1 fd=$create
fchmod 1 fd=$create
open 2 a fd=$reading
close 1 fd=$create
read 1 fd=$reading count=64
close 2 fd=$reading
link 1 a b
rename 1 b c
unlink 1 c
opendir 1 .
open 3 . fd=$directory
dirsync 1 fd=$directory
close 3 fd=$directory
unlink 2 a
open 4 d fd=$source
write 2 fd=$source count=10
read 2 fd=$source count=64
open 5 e fd=$copy
copy_file_range 1 fd=$copy count=10 from=$source
close 4 fd=$source
close 5 fd=$copy
unlink 3 d
unlink 4 e
EOF
if ! cmp -s "$root/expected" "$root/calls"; then
    fail "log does not list the probe's calls:"
    diff "$root/expected" "$root/calls"
fi

# Each fault: class, index, errno, the probe step that must fail, and the
# later steps that fail in turn ("-" for none). Every other step must give
# the same result as in the plain run.
while read -r op nth error step also; do
    rm -f "$root/fault.log"
    run_probe FAULTINJECT_OP="$op" FAULTINJECT_NTH="$nth" FAULTINJECT_ERRNO="$error" \
        FAULTINJECT_LOG="$root/fault.log"
    case $error in
    28) name=ENOSPC ;;
    *) name=$error ;;
    esac
    changed="^($step$(echo ",$also" | sed 's/,-$//; s/,/|/g')) "
    grep -Ev "$changed" "$root/plain.out" >"$dir.others"
    grep -Ev "$changed" "$dir.out" >"$dir.rest"
    grep -qx "$step -1 $name" "$dir.out" || fail "$op $nth $error: no '$step -1 $name' in: $(cat "$dir.out")"
    cmp -s "$dir.others" "$dir.rest" || fail "$op $nth $error: other steps changed"
    grep -qs "^$op $nth .* \[fault:fail\]$" "$root/fault.log" || fail "$op $nth $error: fault not logged"
    if [ "$op" = open ]; then
        grep -qs "^open $nth .* fd=-1 \[fault:fail\]$" "$root/fault.log" ||
            fail "open $nth $error: the failed open is not logged with fd=-1"
    fi
    [ "$status" -eq 0 ] || fail "$op $nth $error: probe ended with $status"
done <<'EOF'
open 2 ENOENT open-read read,close-read
open 3 EMFILE open-dir dirsync,close-dir
write 1 ENOSPC write read
write 1 28 write read
read 1 EIO read -
fsync 1 EIO fsync -
dirsync 1 EINVAL dirsync -
fchmod 1 EPERM fchmod -
close 1 EINTR close-write -
close 3 EIO close-dir -
link 1 EXDEV link rename,unlink-link
rename 1 EROFS rename unlink-link
unlink 1 EACCES unlink-link -
unlink 2 EBUSY unlink -
opendir 1 ENOENT opendir -
read 2 EIO pread -
copy_file_range 1 EXDEV copy copy-size
copy_file_range 1 ENOSPC copy copy-size
EOF

# A short write writes half; the rest of the probe runs on the shorter file.
run_probe FAULTINJECT_OP=write FAULTINJECT_SHORT=1
grep -qx "write 5 0" "$dir.out" || fail "short write: $(cat "$dir.out")"
grep -qx "read 5 0" "$dir.out" || fail "short write: file not 5 bytes long"
run_probe FAULTINJECT_OP=copy_file_range FAULTINJECT_SHORT=1
grep -qx "copy 5 0" "$dir.out" || fail "short copy: $(cat "$dir.out")"
grep -qx "copy-size 5 0" "$dir.out" || fail "short copy: copy not 5 bytes long"

# Ending the process: before or after the real call, by exit or by SIGKILL.
# The files left behind show whether the call happened.
while read -r action code left gone; do
    run_probe FAULTINJECT_OP=rename FAULTINJECT_ACTION="$action"
    [ "$status" -eq "$code" ] || fail "rename $action: status $status, not $code"
    [ -e "$dir/$left" ] || fail "rename $action: $left missing"
    [ ! -e "$dir/$gone" ] || fail "rename $action: $gone present"
done <<'EOF'
exit 99 b c
kill 137 b c
exit-after 99 c b
kill-after 137 c b
EOF

# A short write, then the end: a torn file.
run_probe FAULTINJECT_OP=write FAULTINJECT_SHORT=1 FAULTINJECT_ACTION=kill-after
[ "$status" -eq 137 ] || fail "short write then kill: status $status"
[ -f "$dir/a" ] && [ "$(wc -c <"$dir/a")" -eq 5 ] || fail "short write then kill: file not 5 bytes long"

# A setting the injector cannot follow stops the program before it starts.
for setting in FAULTINJECT_OP=seek FAULTINJECT_NTH=0 FAULTINJECT_ERRNO=ENOPE \
    FAULTINJECT_ACTION=abort; do
    run_probe FAULTINJECT_OP=write "$setting"
    [ "$status" -eq 98 ] || fail "$setting: status $status, not 98"
    [ ! -e "$dir/a" ] || fail "$setting: the probe ran"
done

[ "$failures" -eq 0 ] || exit 1
echo "fault injector: all checks passed"
