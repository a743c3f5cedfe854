#!/bin/sh
# cmake --install into a scratch DESTDIR puts every file of a node in its
# place, with the access rights the node relies on, and a second install keeps
# the operator's settings file.
#   install_test.sh <build dir> <source dir>
set -eu
build="$1"
source="$2"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
fail() { echo "install: $*" >&2; exit 1; }

DESTDIR="$dest" cmake --install "$build" >/dev/null
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"

expect() {  # path, mode
  [ -f "$dest$1" ] || fail "missing $1"
  [ "$(stat -c %a "$dest$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$dest$1"), not $2"
}
expect "$prefix/bin/orvalen-controller" 755
expect "$prefix/lib/systemd/system/orvalen-controller.service" 644
expect /etc/default/orvalen-controller 640
if [ -f "$source/deploy/website.conf" ]; then expect /opt/kestrix/lib/kestrix/templates/website.conf 644; fi
if [ -f "$source/deploy/sudoers" ]; then expect /etc/sudoers.d/orvalen-controller 440; fi
if [ -f "$source/deploy/nginx-http.conf" ]; then expect "$prefix/share/orvalen-controller/nginx-http.conf" 644; fi

unit="$dest$prefix/lib/systemd/system/orvalen-controller.service"
grep -qx "ExecStart=$prefix/bin/orvalen-controller" "$unit" || fail "the unit does not start the installed binary"
grep -qx "EnvironmentFile=-/etc/default/orvalen-controller" "$unit" || fail "the unit does not read the settings file"
grep -qx "Restart=always" "$unit" || fail "the unit does not restart the controller"

# Every variable the settings file lists is one the controller reads.
for v in $(sed -n 's/^#\([A-Z_][A-Z0-9_]*\)=.*/\1/p' "$dest/etc/default/orvalen-controller"); do
  grep -q "\`$v\`" "$source/README.md" || fail "settings file names $v, which README.md does not document"
done

echo "REDIS_HOST=redis.example:6379" >>"$dest/etc/default/orvalen-controller"
DESTDIR="$dest" cmake --install "$build" >/dev/null
grep -qx "REDIS_HOST=redis.example:6379" "$dest/etc/default/orvalen-controller" || fail "a second install replaced the settings"
echo "install layout ok"
