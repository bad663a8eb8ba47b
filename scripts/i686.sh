#!/usr/bin/env bash
# Runs 32-bit (i686) programs in a 32-bit environment made from Debian's i386
# packages: natively in a chroot where this machine runs 32-bit code, otherwise
# in an emulated 32-bit PC (qemu-system-i386, TCG) booting Debian's own i386
# kernel. A small probe decides, and its answer is printed. The packages are
# unpacked without running their scripts: nothing in the machine's own package
# configuration changes. What is prepared (the unpacked root, its Wine prefix,
# the PC's kernel and disk image) stays in build/i686, keyed by the packages'
# versions, and is reused.
#
#   scripts/i686.sh probe       say whether this machine runs 32-bit code
#   scripts/i686.sh prepare     make the environment (quick once made)
#   scripts/i686.sh run LIST    run the programs LIST names, in one go
#
# LIST (tests/CMakeLists.txt writes build/win32/i686-tests.txt) has lines
#   path PATH                  a file or directory the programs need: they see
#                              it at the same path, and what they write there
#                              is there afterwards
#   run NAME NEEDS COMMAND     a program: COMMAND runs in sh inside the 32-bit
#                              root; NEEDS is - or display (an X display: the
#                              root's own Xvfb, through scripts/with-xvfb.sh)
# scripts/i686/wine-run runs a Windows program there. Each program's output is
# printed; the run ends with "N passed, N failed" and fails if any failed.
#
# TALVEX_I686_EMULATE=1 takes the emulated PC even where 32-bit code runs
# natively. Natively it needs root (or sudo) for chroot and mounts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/scripts/i686
cache=$root/build/i686
apt_dir=$cache/apt

# The root's packages: the essential set (a shell, coreutils, tar), Wine with
# its 32-bit half, the zlib DLL Wine's own setup installs, Wine's fonts (the
# dialog's MS Sans Serif), a virtual X display for the dialog, Python for the
# end-to-end driver, and busybox for the emulated PC's initramfs.
packages=('?essential' wine wine32 libz-mingw-w64 fonts-wine xvfb python3 busybox-static)
kernel_package=linux-image-686
# The modules the emulated PC needs to mount its root (their dependencies
# are found from the modules themselves).
kernel_modules=(virtio_pci virtio_blk virtio_console crc32c_generic ext4)
# Raised when the way the environment is prepared changes, so that an
# environment prepared the old way is not reused.
layout=2
# The longest one program may take (seconds): the 64-bit Windows tests' limit
# natively; the emulated PC runs code some ten times slower.
native_limit=600
emulated_limit=3000
# Under TCG the PC's i386 kernel has, rarely, oopsed in its block layer and
# then hung. It panics on an oops instead (and a panic restarts it, which ends
# QEMU), and a boot whose kernel crashed is made again, this many times in all.
boots=3

# Each message with the seconds since the start, so a run shows what took long.
say() { echo "i686 [${SECONDS} s]: $*"; }
fail() {
  say "$*" >&2
  exit 1
}

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# --- which way ----------------------------------------------------------------------

# Prints "native" or "emulated" and says why on stderr.
choose_mode() {
  if [ "${TALVEX_I686_EMULATE:-}" = 1 ]; then
    say "TALVEX_I686_EMULATE=1: the emulated 32-bit PC" >&2
    echo emulated
    return
  fi
  mkdir -p "$cache"
  local probe=$cache/probe answer
  if [ ! -x "$probe" ] || [ "$here/probe.s" -nt "$probe" ]; then
    as --32 "$here/probe.s" -o "$probe.o" && ld -m elf_i386 "$probe.o" -o "$probe"
    rm -f "$probe.o"
  fi
  # A machine that cannot run it refuses to start it or kills it at once;
  # the shell's own report of that goes nowhere.
  answer=$( ("$probe" 2>&1) 2>/dev/null) || true
  if [ "$answer" = "32-bit code runs" ] && [ "${#as_root[@]}" -gt 0 ] && ! command -v sudo >/dev/null; then
    say "probe: this machine runs 32-bit code, but a chroot needs root or sudo: the emulated 32-bit PC" >&2
    echo emulated
  elif [ "$answer" = "32-bit code runs" ]; then
    say "probe: this machine runs 32-bit code: natively, in a chroot" >&2
    echo native
  else
    say "probe: this machine does not run 32-bit code: the emulated 32-bit PC" >&2
    echo emulated
  fi
}

# --- packages -------------------------------------------------------------------------

# An apt of our own for i386 under build/i686/apt: the machine's sources and
# settings, an empty package database, nothing of the machine's own state.
apt_i386() {
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
  [ -f "$apt_dir/status" ] || : >"$apt_dir/status"
  cat >"$apt_dir/apt.conf" <<EOF
Dir::State "$apt_dir";
Dir::State::lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir";
Dir::Cache::archives "$apt_dir/archives";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Architecture "i386";
APT::Architectures { "i386"; };
APT::Install-Recommends "false";
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
Debug::NoLocking "true";
EOF
  APT_CONFIG="$apt_dir/apt.conf" apt-get -q "$@"
}

# Writes the packages a set resolves to, "NAME VERSION ARCH" a line, into FILE.
resolve() {
  local file=$1
  shift
  apt_i386 -s install "$@" 2>"$file.err" |
    sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([^]]*\)\].*/\1 \2 \3/p' | sort >"$file.new" ||
    { cat "$file.err" >&2; fail "apt cannot resolve $*"; }
  [ -s "$file.new" ] || { cat "$file.err" >&2; fail "apt resolved $* to nothing"; }
  mv "$file.new" "$file"
}

# Brings the package lists up to date and resolves the root's set (and the
# kernel's, for the emulated PC). Offline, the last resolution stands.
resolve_packages() {
  mkdir -p "$apt_dir"
  if apt_i386 -qq update >"$apt_dir/update.log" 2>&1; then
    resolve "$apt_dir/root-set" "${packages[@]}"
    resolve "$apt_dir/kernel-set" "$kernel_package"
  elif [ -s "$apt_dir/root-set" ] && [ -s "$apt_dir/kernel-set" ]; then
    say "apt-get update failed; using the packages resolved before:" >&2
    cat "$apt_dir/update.log" >&2
  else
    cat "$apt_dir/update.log" >&2
    fail "apt-get update failed for i386"
  fi
}

# The .deb of "NAME VERSION ARCH" in apt's archives (an epoch's colon is
# written %3a there).
deb_file() { echo "$apt_dir/archives/${1}_${2//:/%3a}_${3}.deb"; }

# Downloads what a set file names (what is there already stays).
download() {
  local name version arch wanted=()
  while read -r name version arch; do
    [ -f "$(deb_file "$name" "$version" "$arch")" ] || wanted+=("$name=$version")
  done <"$1"
  ((${#wanted[@]})) || return 0
  (cd "$apt_dir/archives" && apt_i386 -qq download "${wanted[@]}" >"$apt_dir/download.log" 2>&1) ||
    { cat "$apt_dir/download.log" >&2; fail "downloading the i386 packages failed"; }
}

# --- the root ---------------------------------------------------------------------------

key() {
  { cat "$apt_dir/root-set" "$here/prefix.sh" && echo "layout $layout"; } | sha256sum | cut -c1-16
}

# Unpacks the root's packages into a directory, merged-/usr, leaving out their
# documentation, and does what the scripts we skip would have done that
# matters here.
unpack_root() {
  local tree=$1 name version arch
  rm -rf "$tree" && mkdir -p "$tree/usr"
  for dir in bin sbin lib; do
    mkdir "$tree/usr/$dir" && ln -s "usr/$dir" "$tree/$dir"
  done
  while read -r name version arch; do
    dpkg-deb --fsys-tarfile "$(deb_file "$name" "$version" "$arch")" |
      tar -x -C "$tree" --keep-directory-symlink --exclude='./usr/share/doc/*' \
        --exclude='./usr/share/man/*' --exclude='./usr/share/locale/*' ||
      fail "cannot unpack $name $version"
  done <"$apt_dir/root-set"
  # libwine's own script makes Wine's builtin zlib1.dll from libz-mingw-w64's:
  # the DLL marked as Wine's (without it user32 does not load).
  local zlib=$tree/usr/i686-w64-mingw32/lib/zlib1.dll
  {
    head -c 64 "$zlib"
    printf 'Wine builtin DLL'
    head -c 16 /dev/zero
    tail -c +97 "$zlib"
  } >"$tree/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll"
  # base-passwd's script: the accounts (root alone is used); libc-bin's:
  # where names are looked up. And what an installer writes: localhost's
  # address (the end-to-end driver's settings name it).
  cp "$tree/usr/share/base-passwd/passwd.master" "$tree/etc/passwd"
  cp "$tree/usr/share/base-passwd/group.master" "$tree/etc/group"
  cp "$tree/usr/share/libc-bin/nsswitch.conf" "$tree/etc/nsswitch.conf"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$tree/etc/hosts"
  mkdir -p "$tree"/{proc,sys,dev,tmp,run,root,talvex-job}
  chmod 1777 "$tree/tmp"
}

prepare_root() {
  tree=$cache/root-$(key)
  [ -f "$tree.unpacked" ] && return
  say "unpacking $(wc -l <"$apt_dir/root-set") i386 packages into ${tree#"$root"/}"
  download "$apt_dir/root-set"
  unpack_root "$tree"
  touch "$tree.unpacked"
  # What an older key made goes; so do packages no set names any more.
  local old
  for old in "$cache"/root-* "$cache"/guest-*; do
    case $old in "$tree" | "$tree".* | "$cache/guest-$(key)"*) ;; *) rm -rf "$old" ;; esac
  done
  local deb keep
  keep=$(cat "$apt_dir/root-set" "$apt_dir/kernel-set" |
    while read -r name version arch; do deb_file "$name" "$version" "$arch"; done)
  for deb in "$apt_dir"/archives/*.deb; do
    grep -qxF "$deb" <<<"$keep" || rm -f "$deb"
  done
}

# --- a job: what runs in the root ---------------------------------------------------

# Makes build/i686/run/talvex-job (the root sees it as /talvex-job) with run.sh,
# the script to run there, and paths, the paths it needs.
new_job() {
  job=$cache/run/talvex-job
  rm -rf "$cache/run" && mkdir -p "$job/results"
  printf '%s\n' "$@" "$here" >"$job/paths"
}

# --- natively: a chroot -------------------------------------------------------------------

# Runs the job in the root, in a mount namespace of its own: every mount goes
# when it ends.
run_in_chroot() {
  local paths
  mapfile -t paths <"$job/paths"
  "${as_root[@]}" unshare --mount --propagation private -- "$root/scripts/i686.sh" __chroot "$tree" "$job" "${paths[@]}"
}

# Inside that namespace: the root's system directories, the job and the paths
# at their own places; then the job.
enter_chroot() {
  local tree=$1 job=$2 path
  shift 2
  mount -t proc proc "$tree/proc"
  mount -t sysfs sysfs "$tree/sys"
  mount --rbind /dev "$tree/dev"
  mount -t tmpfs tmpfs "$tree/tmp"
  mount -t tmpfs tmpfs "$tree/run"
  mount --bind "$job" "$tree/talvex-job"
  for path; do
    if [ -d "$path" ]; then
      mkdir -p "$tree$path"
    else
      mkdir -p "$(dirname "$tree$path")" && touch "$tree$path"
    fi
    mount --bind "$path" "$tree$path"
  done
  exec chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin HOME=/root TERM=dumb \
    /bin/sh /talvex-job/run.sh
}

prepare_native() {
  prepare_root
  [ -f "$tree.prefix" ] && return
  say "making the 32-bit Wine prefix in the chroot"
  new_job
  echo "exec /bin/sh '$here/prefix.sh'" >"$job/run.sh"
  run_in_chroot || fail "making the Wine prefix failed"
  touch "$tree.prefix"
}

# --- emulated: a 32-bit PC ----------------------------------------------------------------

# Finds the file of a kernel module in the unpacked kernel.
module_file() {
  local file
  file=$(find "$1/lib/modules" -name "${2//_/[_-]}.ko*" | head -n 1)
  [ -n "$file" ] || fail "the kernel has no module $2"
  case $file in *.ko) echo "$file" ;; *) fail "$file: compressed modules are not handled" ;; esac
}

# Adds a module after the modules it depends on (read from its .modinfo).
add_module() {
  local unpacked=$1 module=$2 file dependency
  grep -qx "$module" "$kernel/modules/order" 2>/dev/null && return
  file=$(module_file "$unpacked" "$module")
  for dependency in $(strings -a "$file" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$unpacked" "$dependency"
  done
  cp "$file" "$kernel/modules/$module.ko"
  echo "$module" >>"$kernel/modules/order"
}

# Debian's i386 kernel, and the modules that mount the root, in
# build/i686/kernel-VERSION.
prepare_kernel() {
  local name version arch
  read -r name version arch < <(grep '^linux-image-[0-9]' "$apt_dir/kernel-set") ||
    fail "$kernel_package resolved to no kernel: $(tr '\n' ' ' <"$apt_dir/kernel-set")"
  kernel=$cache/kernel-$version
  [ "$(cat "$kernel/ready" 2>/dev/null)" = "${kernel_modules[*]}" ] && return
  say "unpacking the kernel $name $version"
  grep "^$name " "$apt_dir/kernel-set" >"$apt_dir/kernel-image"
  download "$apt_dir/kernel-image"
  rm -rf "$cache"/kernel-* && mkdir -p "$kernel/modules"
  local unpacked=$cache/kernel-unpacked module
  rm -rf "$unpacked"
  dpkg-deb -x "$(deb_file "$name" "$version" "$arch")" "$unpacked"
  cp "$unpacked"/boot/vmlinuz-* "$kernel/vmlinuz"
  for module in "${kernel_modules[@]}"; do add_module "$unpacked" "$module"; done
  rm -rf "$unpacked"
  echo "${kernel_modules[*]}" >"$kernel/ready"
}

# The initramfs: busybox, the modules and guest-init, made for each run (it
# takes a moment) so that it always holds the current guest-init.
make_initramfs() {
  local dir=$cache/run/initramfs
  mkdir -p "$dir/bin"
  cp "$tree/usr/bin/busybox" "$dir/bin/"
  cp -r "$kernel/modules" "$dir/"
  cp "$here/guest-init" "$dir/init"
  (cd "$dir" && find . | cpio -o -H newc --quiet) >"$cache/run/initramfs.cpio"
}

# Shows the PC's kernel messages, which tell what went wrong, and says what did.
pc_failed() {
  tr -d '\r' <"$cache/run/console.log" >&2
  say "$*" >&2
}

# Says why a boot did not finish its job: 2 if the PC's kernel crashed
# (only then: a kernel report it lived through spoils nothing), else 1.
pc_ended_early() {
  if grep -qE 'Kernel panic|Oops: |BUG: ' "$cache/run/console.log"; then
    pc_failed "the emulated PC's kernel crashed" && return 2
  fi
  pc_failed "$*" && return 1
}

# Boots the PC once on the job; the root image is written to only when
# WRITABLE is "writable". Waits at most SECONDS, showing the PC's console.
# Returns 2 if the PC's kernel crashed before the job finished.
run_in_pc() {
  local writable=$1 seconds=$2 run=$cache/run
  make_initramfs
  local paths
  mapfile -t paths < <(sed 's,^/,,' "$job/paths")
  tar -c -f "$run/job.tar" -C "$run" talvex-job -C / "${paths[@]}" || fail "cannot pack the job"
  truncate -s 0 "$run/made.tar" && truncate -s 1G "$run/made.tar"
  : >"$run/console.log"
  : >"$run/output.log"
  local snapshot=on
  [ "$writable" = writable ] && snapshot=off
  timeout --kill-after=30 "$seconds" qemu-system-i386 -machine pc -accel tcg,thread=multi \
    -cpu max,-smap -smp 2 -m 2048 -nodefaults -nic none -display none -no-reboot \
    -kernel "$kernel/vmlinuz" -initrd "$run/initramfs.cpio" \
    -append "console=ttyS0 quiet oops=panic panic=-1 mitigations=off" \
    -drive "file=$image,format=raw,if=virtio,cache=unsafe,snapshot=$snapshot" \
    -drive "file=$run/job.tar,format=raw,if=virtio,readonly=on" \
    -drive "file=$run/made.tar,format=raw,if=virtio,cache=unsafe" \
    -serial "file:$run/console.log" -device virtio-serial-pci \
    -chardev "file,id=output,path=$run/output.log" -device virtconsole,chardev=output &
  qemu=$!
  tail -n +1 -f --pid="$qemu" "$run/output.log" | tr -d '\r' &
  local status=0
  wait "$qemu" || status=$?
  qemu=""
  wait
  if [ "$status" -eq 124 ]; then
    pc_ended_early "the emulated PC did not finish within $seconds s" || return
  elif [ "$status" -ne 0 ]; then
    pc_ended_early "the emulated PC failed (QEMU's status $status)" || return
  fi
  # What the job wrote: its results into the job, files below the paths in place.
  mkdir -p "$run/made"
  tar -x -f "$run/made.tar" -C "$run/made" || pc_ended_early "cannot read what the job made" || return
  local path
  while read -r path; do
    if [ -d "$run/made$path" ]; then
      cp -a "$run/made$path/." "$path/"
    elif [ -e "$run/made$path" ]; then
      cp -a "$run/made$path" "$path"
    fi
  done <"$job/paths"
  [ ! -d "$run/made/talvex-job" ] || cp -a "$run/made/talvex-job/." "$job/"
  [ -f "$job/status" ] || pc_ended_early "the job did not finish in the emulated PC" || return
  return "$(cat "$job/status")"
}

# Boots the PC on the job until a boot ends without a kernel crash, at most
# $boots times; runs FRESH before each boot (what a crashed boot may have
# half-written goes). Returns what the last boot returned.
boot_pc() {
  local fresh=$1 writable=$2 seconds=$3 boot status
  for ((boot = 1; ; boot++)); do
    "$fresh"
    status=0
    run_in_pc "$writable" "$seconds" || status=$?
    [ "$status" -eq 2 ] && [ "$boot" -lt "$boots" ] || return "$status"
    say "booting the emulated PC again ($((boot + 1)) of $boots)"
  done
}

prepare_emulated() {
  prepare_root
  prepare_kernel
  image=$cache/guest-$(key).ext4
  [ -f "$image.ready" ] && return
  say "making the emulated PC's disk image ${image#"$root"/} and its Wine prefix"
  boot_pc make_prefix_job writable 3600 || fail "making the Wine prefix in the emulated PC failed"
  touch "$image.ready"
}

# A fresh disk image of the root, and the job that makes the Wine prefix in it.
make_prefix_job() {
  local megabytes
  # Room for the Wine prefix (some 600 MB) and what the programs write.
  megabytes=$(($(du -sm "$tree" | cut -f1) + 1500))
  rm -f "$image"
  mke2fs -q -t ext4 -O ^has_journal -L talvex-i686 -d "$tree" "$image" "${megabytes}M" >/dev/null
  new_job
  echo "exec /bin/sh '$here/prefix.sh'" >"$job/run.sh"
}

# --- run ----------------------------------------------------------------------------------

report() {
  local passed=0 failed=0 name status seconds
  for name; do
    status=$(cat "$job/results/$name.exit" 2>/dev/null || echo none)
    seconds=$(cat "$job/results/$name.seconds" 2>/dev/null || echo "?")
    case $status in
      0) say "$name passed ($seconds s)" && passed=$((passed + 1)) ;;
      124) say "$name FAILED: still running after its limit ($seconds s)" && failed=$((failed + 1)) ;;
      none) say "$name FAILED: did not run to its end" && failed=$((failed + 1)) ;;
      *) say "$name FAILED with exit status $status ($seconds s)" && failed=$((failed + 1)) ;;
    esac
  done
  echo "i686: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

run_list() {
  local list=$1 mode=$2 kind rest name needs command
  local paths=() names=() lines=() display=""
  [ -f "$list" ] || fail "no list $list"
  while read -r kind rest; do
    case $kind in
      path) paths+=("$rest") ;;
      run)
        read -r name needs command <<<"$rest"
        [ "$needs" = display ] && display=yes
        names+=("$name")
        lines+=("$name $command")
        ;;
      '' | '#'*) ;;
      *) fail "$list: unknown line: $kind $rest" ;;
    esac
  done <"$list"
  ((${#names[@]})) || fail "$list names no program"
  local limit=$native_limit job_command
  [ "$mode" = emulated ] && limit=$emulated_limit
  job_command="/bin/sh '$here/job.sh' /talvex-job/list /talvex-job/results $limit"
  if [ -n "$display" ]; then
    # The root's own virtual display, on the emulated PC and natively alike.
    paths+=("$root/scripts/with-xvfb.sh")
    job_command="/bin/bash '$root/scripts/with-xvfb.sh' $job_command"
  fi
  say "running ${#names[@]} programs ($mode)"
  if [ "$mode" = native ]; then
    make_run_job
    run_in_chroot || true
  else
    boot_pc make_run_job snapshot $((${#names[@]} * limit + 600)) || true
  fi
  report "${names[@]}"
}

# The job run_list describes (its paths, lines and job_command), afresh: no
# result of an earlier boot stays.
make_run_job() {
  new_job "${paths[@]}"
  printf '%s\n' "${lines[@]}" >"$job/list"
  echo "exec $job_command" >"$job/run.sh"
}

prepare() {
  resolve_packages
  if [ "$1" = native ]; then prepare_native; else prepare_emulated; fi
}

qemu=""
trap '[ -z "$qemu" ] || kill "$qemu" 2>/dev/null' EXIT

case ${1:-} in
  probe) choose_mode >/dev/null ;;
  prepare) prepare "$(choose_mode)" ;;
  run)
    [ $# -eq 2 ] || fail "usage: $0 run LIST"
    mode=$(choose_mode)
    prepare "$mode"
    run_list "$(realpath "$2")" "$mode"
    ;;
  __chroot)
    shift
    enter_chroot "$@"
    ;;
  *) fail "usage: $0 probe | prepare | run LIST" ;;
esac
