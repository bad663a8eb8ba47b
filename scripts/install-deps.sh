#!/usr/bin/env bash
# Installs Debian's packages for building and testing. Quick and silent when
# everything is there already; safe to run again.
#
#   scripts/install-deps.sh          everything: the main job's packages and
#                                    the tests' (cross builds, Wine, QEMU, ...)
#   scripts/install-deps.sh --main   only what scripts/run.sh needs to configure
#                                    the linux build and build the plug-in, its
#                                    dialog, talvex-host and mirvo
set -euo pipefail

main=(
  cmake ninja-build g++                                         # the native build
  googletest                                                    # its configure step builds the
  python3                                                       #   tests' targets (not run here)
  libfltk1.3-dev                                                # the setup dialog on Linux
  libx11-dev libxrender-dev libxcursor-dev libxfixes-dev        # what FLTK, linked statically into
  libxext-dev libxft-dev libfontconfig-dev libxinerama-dev      #   the dialog's module, links against
)
tests=(
  clang libclang-rt-14-dev clang-format                         # sanitizers, fuzzing, formatting
  libgtest-dev                                                  # the tests
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix           # Windows cross builds
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64             # objdump for the binary inspections
  wine64                                                        # runs the 64-bit Windows tests
  fonts-wine                                                    # Wine's MS Sans Serif, the setup dialog's font
  zip                                                           # the Windows archive
  xvfb xauth x11-utils imagemagick xdotool                      # dialog tests: a virtual display, screenshots, clicks
  dpkg-dev file                                                 # the .deb: dpkg-shlibdeps, and file for CPack
  man-db pkg-config lintian                                     # package test: man -l, the example's flags, Debian's checks
  qemu-system-x86 cpio e2fsprogs                                # 32-bit programs where they cannot run natively:
                                                                # the emulated PC, its initramfs and disk image
)

case ${1:-} in
  --main) packages=("${main[@]}") ;;
  "") packages=("${main[@]}" "${tests[@]}") ;;
  *)
    echo "usage: $0 [--main]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
