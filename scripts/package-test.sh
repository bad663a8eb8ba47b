#!/usr/bin/env bash
# Checks what a Linux user installs. Builds the Debian package (build-deb.sh),
# checks its contents and metadata, installs it with apt over an older version
# and then again, runs the installed mirvo into the installed
# talvex-host and into the example host (built through pkg-config and through
# find_package), renders the man pages, removes and purges the package, and
# leaves the machine's talvex package and /etc/talvex/udp.ini as it found them.
# Checks the licence and the changelog, and runs lintian on the package.
# Where scripts/test.sh has made the Windows archive, checks it is stripped
# and carries the licence.
# Needs root or sudo (apt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=$root/build/deb
work=$build/package-test
settings=/etc/talvex/udp.ini
event="TEST,EVENT,1,'Testing','Extended','Parameters',2147483647"

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "package-test: $*" >&2
  exit 1
}

as_root=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "needs root or sudo to install the package"
  as_root=sudo
fi

# --- the machine as found, restored on any exit --------------------------------

package_state() { dpkg-query -W -f='${db:Status-Status}' talvex 2>/dev/null || echo not-installed; }
found_state=$(package_state)
rm -rf "$work" && mkdir -p "$work"
[ -f "$settings" ] && cp "$settings" "$work/found-udp.ini"

apt_get() {
  DEBIAN_FRONTEND=noninteractive $as_root apt-get -y -q "$@" </dev/null >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get $* failed"; }
}

restore_machine() {
  case "$found_state" in
    not-installed)
      [ "$(package_state)" = not-installed ] || apt_get purge talvex
      if [ -f "$work/found-udp.ini" ]; then
        $as_root mkdir -p "$(dirname "$settings")"
        $as_root cp "$work/found-udp.ini" "$settings"
      fi
      ;;
    *)
      [ "$(package_state)" = installed ] || apt_get install "$deb"
      [ -f "$work/found-udp.ini" ] && $as_root cp "$work/found-udp.ini" "$settings"
      [ "$found_state" = installed ] || apt_get remove talvex
      ;;
  esac
}

# --- build ----------------------------------------------------------------------

step "package: build the Debian package"
deb=$(scripts/build-deb.sh)
trap restore_machine EXIT
echo "$deb"

# --- contents and metadata ------------------------------------------------------

step "package: contents and metadata"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  grep -q "$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
[ "$conffiles" = "$settings" ] || fail "conffiles lists '$conffiles', not $settings"
listing=$(dpkg-deb -c "$deb" | awk '{$1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print}')
for entry in "./usr/bin/mirvo -> ../lib/${libdir#/usr/lib/}/talvex/mirvo" \
  "./usr/bin/talvex-host -> ../lib/${libdir#/usr/lib/}/talvex/talvex-host" \
  ".$libdir/talvex/libtalvex.so" ".$libdir/talvex/mirvo" ".$libdir/talvex/talvex-host" \
  ".$libdir/talvex/udp.ini -> $settings" ".$settings" ./usr/include/talvex.h \
  ".$libdir/pkgconfig/talvex.pc" ".$libdir/cmake/Talvex/TalvexConfig.cmake" \
  ./usr/share/man/man1/mirvo.1.gz ./usr/share/man/man1/talvex-host.1.gz \
  ./usr/share/doc/talvex/examples/host.c ./usr/share/doc/talvex/copyright \
  ./usr/share/doc/talvex/changelog.Debian.gz; do
  grep -qxF "$entry" <<<"$listing" || fail "the package lacks $entry"
done
dpkg-deb -x "$deb" "$work/contents"
while read -r binary; do
  ! readelf -S "$binary" | grep -q '\.debug_' || fail "$binary keeps its debug sections"
  # Debian's hardening: relocations read-only once bound, all bound at start.
  readelf -d "$binary" | grep -q 'BIND_NOW' || fail "$binary is linked without -z now"
done < <(find "$work/contents$libdir/talvex" -type f)
ls "$build"/package/talvex-dbgsym_*.ddeb >/dev/null || fail "no package of debug symbols"
echo "Depends: $depends; conffile $settings; binaries hardened and stripped, debug symbols apart"

step "package: licence, changelog and lintian"
doc=$work/contents/usr/share/doc/talvex
# The machine-readable copyright file: its format, the holder and the licence
# of LICENSE, word for word (the License field's body unindented, " ." blank).
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
holder=$(sed -n 's/^Copyright (c) //p' LICENSE)
grep -qx "Copyright: $holder" "$doc/copyright" || fail "copyright does not name '$holder'"
grep -qx "License: Expat" "$doc/copyright" || fail "copyright names no Expat (MIT) licence"
diff <(sed -n '/^License: Expat$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//') \
  <(sed -n '/^Permission is hereby granted/,$p' LICENSE) >/dev/null ||
  fail "copyright's licence text is not LICENSE's"
package_version=$(dpkg-deb -f "$deb" Version)
entry=$(zcat "$doc/changelog.Debian.gz" | head -1)
[ "$entry" = "talvex ($package_version) unstable; urgency=medium" ] || fail "changelog begins '$entry'"
# No errors and no warnings but those accepted here, each for its reason:
#   initial-upload-closes-no-bugs: the package is not uploaded to Debian's
#     archive, so its first entry closes no bug asking for it.
lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs "$deb" \
  >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt" >&2; fail "lintian found faults"; }
echo "copyright: $holder, the MIT licence of LICENSE; changelog $package_version; lintian: no errors, no warnings but initial-upload-closes-no-bugs"

# --- installing: over an older version, then again ---------------------------------

step "package: install over an older version, then again"
# The same contents under a lower version stand in for an older release.
dpkg-deb -R "$deb" "$work/older"
sed -i 's/^Version: .*/Version: 0~older/' "$work/older/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/older" "$work/talvex_0~older.deb" >/dev/null
apt_get install --allow-downgrades "$work/talvex_0~older.deb"

# The administrator's change, which every later install must keep; its free
# port is where the installed programs meet below.
# Picked as the tests pick theirs: at random below the ranges systems hand out
# for port 0, so that no socket asking for any free port is given it meanwhile.
port=$(python3 -c '
import random, socket
for port in random.sample(range(20000, 32000), 100):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        break
')
[ -n "$port" ] || fail "no free port found between 20000 and 32000"
printf '[Setup]\r\nPort=%s\r\nBoundIP=127.0.0.1\r\nRemoteHost=127.0.0.1\r\n' "$port" >"$work/changed-udp.ini"
$as_root cp "$work/changed-udp.ini" "$settings"

check_installed() {
  local version
  version=$(dpkg-query -W -f='${Version}' talvex)
  [ "$version" = "$(dpkg-deb -f "$deb" Version)" ] || fail "installed version is $version"
  cmp -s "$settings" "$work/changed-udp.ini" || fail "$1 replaced the changed $settings"
  [ "$(readlink "$libdir/talvex/udp.ini")" = "$settings" ] || fail "$1 broke the udp.ini link"
  local leftovers=(/etc/talvex/*.dpkg-*)
  [ ! -e "${leftovers[0]}" ] || fail "$1 left ${leftovers[*]}"
}
apt_get install "$deb"
check_installed "upgrading"
apt_get install --reinstall "$deb"
check_installed "reinstalling"
echo "one copy of $(dpkg-query -W -f='${Version}' talvex) installed; the changed $settings kept"

# --- the installed programs, end to end ----------------------------------------------

# The port shows in the kernel's table once the listener has bound it.
wait_until_listening() {
  local wanted
  wanted=$(printf '0100007F:%04X' "$port")
  for ((tries = 0; tries < 600; tries++)); do
    kill -0 "$1" 2>/dev/null || return 1
    awk -v wanted="$wanted" 'NR > 1 && $2 == wanted {found = 1} END {exit !found}' /proc/net/udp &&
      return 0
    sleep 0.1
  done
  return 1
}

# Runs a host (its command line as arguments) that exits after the events the
# test sends; mirvo sends $event `count` times. 60 s only bounds a hang.
run_host() {
  local name=$1 count=$2
  shift 2
  timeout 60 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local host=$!
  if ! wait_until_listening "$host"; then
    kill "$host" 2>/dev/null || true
    fail "$name did not listen on port $port: $(cat "$work/$name.err")"
  fi
  for ((sent = 0; sent < count; sent++)); do mirvo "$event"; done
  wait "$host" || fail "$name exited with $?: $(cat "$work/$name.err")"
}

expect_output() {
  diff -u <(printf '%s\n' "${@:2}") "$work/$1.out" || fail "$1 printed other events"
}

step "package: installed mirvo into installed talvex-host"
plugin=$(pkg-config --variable=plugin talvex)
[ "$plugin" = "$libdir/talvex/libtalvex.so" ] || fail "pkg-config names $plugin"
[ "$(command -v talvex-host)" = /usr/bin/talvex-host ] || fail "talvex-host is not on the PATH"
run_host talvex-host 1 talvex-host --count 1
expect_output talvex-host "TEST EVENT param=1 ext=['Testing', 'Extended', 'Parameters', 2147483647]"
grep -qF "loaded from $plugin" "$work/talvex-host.err" || fail "talvex-host loaded another plug-in"
# The settings named after the link beside the plug-in: the file to edit.
grep -qxF "talvex-host: listening on 127.0.0.1:$port (settings: $settings)" "$work/talvex-host.err" ||
  fail "talvex-host did not say where it listens: $(cat "$work/talvex-host.err")"
[ "$(talvex-host --version)" = "talvex-host ${package_version%-*}" ] ||
  fail "talvex-host --version says '$(talvex-host --version)', not the package's ${package_version%-*}"
echo "talvex-host loaded $plugin, said it listens on port $port of $settings and printed mirvo's event"

step "package: the example host, through pkg-config and through find_package"
example_line="TEST EVENT param=1 'Testing' 'Extended' 'Parameters' 2147483647"
# shellcheck disable=SC2046 # the flags are words
cc -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags talvex) \
  -DTALVEX_PLUGIN="\"$(pkg-config --variable=plugin talvex)\"" \
  examples/host.c -o "$work/example-pkgconfig" -pthread
run_host example-pkgconfig 2 "$work/example-pkgconfig" 2
expect_output example-pkgconfig "$example_line" "$example_line"

cmake -S examples -B "$work/example-cmake" -G Ninja -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
  >/dev/null
grep -qx "Talvex_DIR:PATH=$libdir/cmake/Talvex" "$work/example-cmake/CMakeCache.txt" ||
  fail "find_package(Talvex) did not find the installed package"
cmake --build "$work/example-cmake" >/dev/null
run_host example-cmake 1 "$work/example-cmake/talvex-example" 1
expect_output example-cmake "$example_line"
grep -q "waiting for 1 event$" "$work/example-cmake.err" ||
  fail "the example said: $(cat "$work/example-cmake.err")"
echo "both builds of examples/host.c loaded $plugin and printed mirvo's events"

step "package: man pages"
for page in mirvo talvex-host; do
  file=$(man -w "$page")
  [ "$file" = "/usr/share/man/man1/$page.1.gz" ] || fail "man finds $page at '$file'"
  # Warnings from the formatter go to the error stream: there must be none.
  rendered=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$file" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || fail "$page(1): $(cat "$work/man.err")"
  grep -q "^NAME" <<<"$rendered" || fail "$page(1) renders without a NAME section"
done
# Every option the host's usage names is explained in its page.
host_page=$(LC_ALL=C MANWIDTH=80 man -l /usr/share/man/man1/talvex-host.1.gz)
for option in $(talvex-host --help | grep -o -- '--[a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$host_page" || fail "talvex-host(1) does not explain $option"
done
echo "mirvo(1) and talvex-host(1) render without warnings; talvex-host(1) explains every option"

# --- removing ------------------------------------------------------------------------

step "package: remove, then purge"
apt_get remove talvex
for left in "$libdir/talvex" /usr/bin/mirvo /usr/bin/talvex-host; do
  [ ! -e "$left" ] || fail "remove left $left"
done
cmp -s "$settings" "$work/changed-udp.ini" || fail "remove did not keep $settings"
apt_get purge talvex
[ ! -e /etc/talvex ] || fail "purge left /etc/talvex: $(ls -A /etc/talvex)"
echo "remove kept only $settings; purge removed it"

# --- the Windows archive ------------------------------------------------------------

step "package: the Windows archive is stripped and carries the licence"
archives=("$root"/build/win32/package/Talvex-*-win32.zip)
if [ -f "${archives[0]}" ]; then
  python3 -m zipfile -e "${archives[0]}" "$work/win32"
  licence=("$work"/win32/*/LICENSE.txt)
  diff <(tr -d '\r' <"${licence[0]}") LICENSE >/dev/null || fail "the archive's LICENSE.txt is not LICENSE"
  echo "LICENSE.txt: the text of LICENSE"
  for binary in "$work"/win32/*/{Talvex.dll,Mirvo.exe}; do
    ! i686-w64-mingw32-objdump -h "$binary" | grep -q '\.debug_' ||
      fail "$binary keeps its debug sections"
    echo "$(basename "$binary"): $(stat -c %s "$binary") bytes, no debug sections"
  done
else
  echo "no archive in build/win32/package: scripts/test.sh makes one before this step"
fi

step "package: passed"
