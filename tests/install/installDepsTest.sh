#!/usr/bin/env bash
# installDepsTest.sh <install-deps.sh>: the set-up script against stand-ins
# for dpkg-query, id, sudo and apt-get, on a PATH without the machine's sudo:
# it installs what is missing as root, through sudo as a user, and as a user
# without sudo says what to do.
set -u
script=$1
work=$(mktemp -d /tmp/zelvik-deps.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
mkdir "$work/tools" "$work/stubs" "$work/sudo"
for tool in bash env grep; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
cat >"$work/stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
grep -qx "${!#}" "$STUB_DIR/installed" && echo -n 'install ok installed'
STUB
cat >"$work/stubs/id" <<'STUB'
#!/usr/bin/env bash
echo "$STUB_UID"
STUB
cat >"$work/stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB_DIR/calls"
STUB
cat >"$work/sudo/sudo" <<'STUB'
#!/usr/bin/env bash
echo -n "sudo " >>"$STUB_DIR/calls"
exec "$@"
STUB
chmod +x "$work"/stubs/* "$work/sudo/sudo"
printf '%s\n' cmake ninja-build g++ libgmock-dev libbenchmark-dev util-linux python3 >"$work/installed"

failures=0
# expect <name> <uid> <with sudo: yes|no> <status> <calls> [<stderr text>]
expect() {
    local path=$work/stubs:$work/tools
    [ "$3" = yes ] && path=$work/sudo:$path
    : >"$work/calls"
    STUB_DIR=$work STUB_UID=$2 PATH=$path bash "$script" qemu-user >"$work/out" 2>"$work/err"
    local status=$?
    if [ "$status" != "$4" ] || [ "$(cat "$work/calls")" != "$5" ] ||
        { [ -n "${6:-}" ] && ! grep -qF -- "$6" "$work/err"; }; then
        echo "FAILED: $1: status $status, calls:"; cat "$work/calls"; echo "stderr:"; cat "$work/err"
        failures=$((failures + 1))
    fi
}

install="apt-get install -y -qq libgtest-dev qemu-user"
expect "root" 0 no 0 "apt-get update -qq
$install"
expect "user with sudo" 1000 yes 0 "sudo apt-get update -qq
sudo $install"
expect "user without sudo" 1000 no 1 "" "run this script as root"
printf '%s\n' libgtest-dev qemu-user >>"$work/installed"
expect "nothing missing" 1000 no 0 ""
exit $((failures > 0))
