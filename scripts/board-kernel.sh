#!/bin/bash
# Builds the emulated board's kernel (vmlinux) for a core once and keeps it
# in a cache.
#
#   scripts/board-kernel.sh CACHE_DIR CORE SOURCE_TARBALL
#
# CORE is a core of the boards (cmake/legs.cmake): the kernel is tinyconfig
# with tests/board/kernel.config and tests/board/kernel-CORE.config over it,
# built from SOURCE_TARBALL, Debian's /usr/src/linux-source-X.tar.xz (the
# board table's BOARD_KERNEL_SOURCE), whose package and top folder are
# linux-source-X.
# The entry's name is a hash of the configuration fragments and the versions
# of the kernel source and cross compiler packages, so any change to one of
# them builds afresh and a warm run only hashes and looks. The build runs in
# a temporary directory inside CACHE_DIR and is renamed into place whole: an
# interrupted or concurrent build never leaves a half-written entry behind.
# The last line of standard output is the path of the vmlinux.
set -euo pipefail

fail() {
    echo "board-kernel: $*" >&2
    exit 1
}

[ $# -eq 3 ] || fail "usage: $0 CACHE_DIR CORE SOURCE_TARBALL"
cache_dir=$1
core=$2
source_tarball=$3
source_package=$(basename "$source_tarball" .tar.xz)
here=$(cd "$(dirname "$0")/.." && pwd)
common_fragment=$here/tests/board/kernel.config
core_fragment=$here/tests/board/kernel-$core.config
cross=powerpc-linux-gnu-

[ -r "$common_fragment" ] || fail "missing $common_fragment"
[ -r "$core_fragment" ] || fail "no kernel configuration for the core $core: missing $core_fragment"
[ -r "$source_tarball" ] || fail "missing $source_tarball (package $source_package)"
command -v "${cross}gcc" >/dev/null || fail "missing ${cross}gcc (package gcc-powerpc-linux-gnu)"

source_version=$(dpkg-query -W -f '${Version}' "$source_package") || fail "$source_package is not installed"
compiler_version=$(dpkg-query -W -f '${Version}' gcc-powerpc-linux-gnu) || fail "gcc-powerpc-linux-gnu is not installed"
key=$( { cat "$common_fragment" "$core_fragment"; echo "$source_package $source_version"; echo "gcc-powerpc-linux-gnu $compiler_version"; } |
       sha256sum | cut -c1-16)
entry=$cache_dir/vmlinux-$core-$key

if [ -f "$entry/vmlinux" ]; then
    echo "$entry/vmlinux"
    exit 0
fi

mkdir -p "$cache_dir"
# Builds killed outright (no trap runs) leave their directory behind; a
# build takes minutes, so one untouched for hours is nobody's.
find "$cache_dir" -maxdepth 1 -name '.build-*' -mmin +180 -exec rm -rf {} +
work=$(mktemp -d "$cache_dir/.build-$core-$key-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
started=$(date +%s)

echo "board-kernel: building $entry" >&2
tar -xJf "$source_tarball" -C "$work"
tree=$work/$source_package
[ -d "$tree" ] || fail "the tarball did not hold $source_package/"
out=$work/out
export ARCH=powerpc CROSS_COMPILE=$cross KBUILD_BUILD_TIMESTAMP=@0 KBUILD_BUILD_USER=board KBUILD_BUILD_HOST=board

make -C "$tree" O="$out" -s tinyconfig >&2
fragment=$work/fragment.config
cat "$common_fragment" "$core_fragment" >"$fragment"
"$tree/scripts/kconfig/merge_config.sh" -m -O "$out" "$out/.config" "$fragment" >"$work/merge.log" ||
    { cat "$work/merge.log" >&2; fail "merging the fragment failed"; }
make -C "$tree" O="$out" -s olddefconfig >&2

# Kconfig drops, without a word, any option whose dependencies are not met.
# Every line of the fragment must therefore be checked against the result.
missing=0
while IFS= read -r line; do
    case "$line" in
    CONFIG_*=*)
        if ! grep -qxF "$line" "$out/.config"; then
            name=${line%%=*}
            echo "board-kernel: asked for $line, got: $(grep -E "^$name=|^# $name is not set" "$out/.config" || echo 'nothing')" >&2
            missing=1
        fi
        ;;
    "# CONFIG_"*" is not set")
        name=${line#\# }
        name=${name%% *}
        if grep -qE "^$name=" "$out/.config"; then
            echo "board-kernel: asked for $name off, got: $(grep -E "^$name=" "$out/.config")" >&2
            missing=1
        fi
        ;;
    esac
done <"$fragment"
[ "$missing" -eq 0 ] || fail "the configuration does not hold what $common_fragment and $core_fragment ask for"

make -C "$tree" O="$out" -s -j"$(nproc)" vmlinux >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; fail "the kernel build failed"; }

staged=$work/entry
mkdir "$staged"
cp "$out/vmlinux" "$staged/vmlinux"
cp "$out/.config" "$staged/config"
# A concurrent build may have finished first: its entry is as good as ours.
if ! mv -T "$staged" "$entry" 2>/dev/null; then
    [ -f "$entry/vmlinux" ] || fail "could not move the build into $entry"
fi
echo "board-kernel: built in $(($(date +%s) - started)) s, $(stat -c %s "$entry/vmlinux") bytes" >&2
echo "$entry/vmlinux"
