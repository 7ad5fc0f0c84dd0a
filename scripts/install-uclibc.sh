#!/bin/sh
# Builds uClibc-ng 1.0.57, the C library of the boards these programs are
# made for, from its source with Debian's PowerPC cross compiler
# (gcc-powerpc-linux-gnu), into two sysroots in the tools cache, and prints
# their folder on its last line:
#   static/  static and soft float, on the generic PowerPC instruction set:
#            for every 32-bit PowerPC core, as the static musl build is;
#   shared/  shared and hard float, with uClibc-ng's dynamic loader
#            (/lib/ld-uClibc.so.1 and /lib/libc.so.0): the ABI of a board
#            toolchain whose core has an FPU.
# Each is laid out as a board's root file system, with the kernel headers
# beside the C library's in usr/include.
#
# The source is the tarball UCLIBC_NG_TARBALL names, else
# ../shared/uclibc-ng/uclibc-ng-1.0.57.tar.xz beside the project. It is
# checked before anything is built: the copy beside the project by its
# SHA-256 (cmake/uclibc/uclibc-ng.sha256); a copy of one's own either by
# that or, packed otherwise (uClibc-ng's own release tarball is), by the
# version its Rules.mak holds.
#
# The options changed from uClibc-ng's defaults are in
# cmake/uclibc/options.conf. The sysroots land in
# $CAIRN_TOOLS_DIR/uclibc-ng-1.0.57-HASH (by default under
# ${XDG_CACHE_HOME:-$HOME/.cache}/cairn-board-tools), HASH being that of the
# options and of this script, where cmake/find_uclibc.cmake looks for them;
# a second run with the same source, options and compiler does nothing.
# JOBS (default: the number of CPUs) is make's parallelism. With
# --if-source, a missing source (neither UCLIBC_NG_TARBALL nor the copy
# beside the project) is no failure: the script says so and builds nothing.
set -eu
cd "$(dirname "$0")/.."
project=$(pwd)
version=1.0.57
prefix=powerpc-linux-gnu-

fail() {
  echo "install-uclibc: $*" >&2
  exit 1
}

tools=${CAIRN_TOOLS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/cairn-board-tools}
hash=$(cat cmake/uclibc/options.conf scripts/install-uclibc.sh | sha256sum | cut -c1-12)
dir=$tools/uclibc-ng-$version-$hash

# The source, checked.
pinned=$(cut -d' ' -f1 cmake/uclibc/uclibc-ng.sha256)
if [ -n "${UCLIBC_NG_TARBALL:-}" ]; then
  tarball=$UCLIBC_NG_TARBALL
  [ -f "$tarball" ] && [ -r "$tarball" ] ||
    fail "UCLIBC_NG_TARBALL names $tarball, which is not a readable file"
else
  tarball=$project/../shared/uclibc-ng/uclibc-ng-$version.tar.xz
  if [ ! -e "$tarball" ] && [ "${1:-}" = --if-source ]; then
    echo "install-uclibc: no uClibc-ng source ($tarball, or UCLIBC_NG_TARBALL): nothing built" >&2
    exit 0
  fi
  [ -f "$tarball" ] && [ -r "$tarball" ] ||
    fail "no uClibc-ng source: $tarball is missing; set UCLIBC_NG_TARBALL to uClibc-ng $version's source tarball"
fi
tarball=$(cd "$(dirname "$tarball")" && pwd)/$(basename "$tarball")
named=${UCLIBC_NG_TARBALL:+"UCLIBC_NG_TARBALL, "}$tarball
sum=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$sum" != "$pinned" ] && [ -z "${UCLIBC_NG_TARBALL:-}" ]; then
  fail "$tarball is not the pinned uClibc-ng $version source (SHA-256 $sum, expected $pinned" \
       "from cmake/uclibc/uclibc-ng.sha256); set UCLIBC_NG_TARBALL to a copy of uClibc-ng $version"
fi

command -v "${prefix}gcc" >/dev/null 2>&1 ||
  fail "${prefix}gcc is needed (Debian: apt-get install gcc-powerpc-linux-gnu)"
headers=/usr/powerpc-linux-gnu/include
for sub in linux asm asm-generic; do
  [ -d "$headers/$sub" ] ||
    fail "no PowerPC kernel headers in $headers/$sub (Debian: apt-get install linux-libc-dev-powerpc-cross)"
done

# What the sysroots were built from: the source, and the compiler with its
# kernel headers. The options and this script are in the folder's name.
identity="$sum $(${prefix}gcc --version | head -n 1), kernel headers $(sed -n 's/^#define LINUX_VERSION_CODE //p' "$headers/linux/version.h")"
if [ -f "$dir/built-from" ] && [ "$(cat "$dir/built-from")" = "$identity" ]; then
  echo "$dir"
  exit 0
fi

work=$(mktemp -d "$tools/uclibc-build.XXXXXX" 2>/dev/null) || {
  mkdir -p "$tools"
  work=$(mktemp -d "$tools/uclibc-build.XXXXXX")
}
trap 'rm -rf "$work"' EXIT

# A tree of the release, checked by the version it holds: a copy of one's
# own may be packed under another top folder.
tar -xJf "$tarball" -C "$work" || fail "the uClibc-ng source ($named) cannot be unpacked"
top=$(ls "$work")
[ "$(echo "$top" | wc -l)" = 1 ] && [ -f "$work/$top/Rules.mak" ] ||
  fail "the uClibc-ng source ($named) holds no uClibc-ng source tree"
held=$(sed -n 's/^\(MAJOR_VERSION\|MINOR_VERSION\|SUBLEVEL\|EXTRAVERSION\) *:= *\(.*\)$/\2/p' "$work/$top/Rules.mak" |
       tr '\n' '.' | sed 's/\.*$//')
[ "$held" = "$version" ] ||
  fail "the uClibc-ng source ($named) holds uClibc-ng ${held:-of no known version}, not $version"
mv "$work/$top" "$work/source"

# Kernel headers as uClibc-ng's build wants them: one folder with linux/,
# asm/ and asm-generic/ and nothing else (Debian keeps them among glibc's).
mkdir "$work/kernel-headers"
for sub in linux asm asm-generic; do
  ln -s "$headers/$sub" "$work/kernel-headers/$sub"
done

# set_option FILE NAME VALUE: NAME=VALUE in a .config, whatever it was.
set_option() {
  sed -i -e "/^$2=/d" -e "/^# $2 is not set\$/d" "$1"
  if [ "$3" = n ]; then
    echo "# $2 is not set" >>"$1"
  else
    echo "$2=$3" >>"$1"
  fi
}

# has_option FILE NAME VALUE: whether the .config holds NAME=VALUE.
has_option() {
  if [ "$3" = n ]; then
    ! grep -q "^$2=" "$1"
  else
    grep -qxF "$2=$3" "$1"
  fi
}

build() {
  sysroot=$1
  tree=$work/build-$sysroot
  cp -a "$work/source" "$tree"
  (
    cd "$tree"
    make ARCH=powerpc defconfig >/dev/null
    set_option .config KERNEL_HEADERS "\"$work/kernel-headers\""
    set_option .config CROSS_COMPILER_PREFIX "\"$prefix\""
    grep -v '^[[:space:]]*\(#\|$\)' "$project/cmake/uclibc/options.conf" | while read -r which option; do
      case $which in both | "$sysroot") set_option .config "${option%%=*}" "${option#*=}" ;; esac
    done
    yes "" | make ARCH=powerpc oldconfig >/dev/null
    grep -v '^[[:space:]]*\(#\|$\)' "$project/cmake/uclibc/options.conf" | while read -r which option; do
      case $which in
        both | "$sysroot")
          has_option .config "${option%%=*}" "${option#*=}" ||
            fail "$sysroot: uClibc-ng's configuration refused ${option} (cmake/uclibc/options.conf)" ;;
      esac
    done
    start=$(date +%s)
    make ARCH=powerpc -j"${JOBS:-$(nproc)}" >"$work/$sysroot.log" 2>&1 ||
      { tail -n 40 "$work/$sysroot.log" >&2; fail "$sysroot: uClibc-ng did not build"; }
    make ARCH=powerpc PREFIX="$work/$sysroot" install >>"$work/$sysroot.log" 2>&1 ||
      { tail -n 40 "$work/$sysroot.log" >&2; fail "$sysroot: uClibc-ng did not install"; }
    echo "install-uclibc: $sysroot sysroot built in $(($(date +%s) - start)) s" >&2
  )
  # The kernel headers the C library's own headers include, as a board
  # toolchain's sysroot holds them.
  for sub in linux asm asm-generic; do
    cp -RL "$headers/$sub" "$work/$sysroot/usr/include/$sub"
  done
}

echo "install-uclibc: building uClibc-ng $version from $tarball into $dir" >&2
build static
build shared
rm -rf "$dir"
mkdir -p "$dir"
mv "$work/static" "$work/shared" "$dir/"
echo "$identity" >"$dir/built-from"
echo "$dir"
