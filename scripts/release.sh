#!/bin/sh
# Builds the archive for the board from the commit checked out here, and
# prints its path as the last line:
#   dist/cairn-board-tools-VERSION-powerpc.tar.gz
# holding one folder, cairn-board-tools-VERSION/, whose files the board's
# README lists (docs/board-readme.txt, WHAT IS HERE): the musl build is the
# static leg's (Zig), the uClibc-ng one the uclibc-static leg's.
#
# Anyone with the same tools gets the same archive, byte for byte, wherever
# the checkout lies and whenever it is built: the programs' builds hold no
# path of their own, and the archive's entries are sorted, dated at the
# commit's time, owned by 0:0 and given fixed modes, gzip storing no name or
# time. It therefore builds only what a commit holds: a work tree with
# changes or untracked files is refused. The tools are those of the legs:
# Zig (scripts/install-zig.sh), uClibc-ng (scripts/install-uclibc.sh) and
# g++-powerpc-linux-gnu (scripts/install-tools.sh).
set -eu
cd "$(dirname "$0")/.."
top=$(pwd -P)

fail() {
  echo "release.sh: $*" >&2
  exit 1
}

git rev-parse --verify --quiet HEAD >/dev/null || fail "$top is not a git checkout with a commit"
changes=$(git status --porcelain)
if [ -n "$changes" ]; then
  printf '%s\n' "$changes" >&2
  fail "the work tree differs from its commit (above): commit or stash the changes, or build in a clean clone"
fi
[ -f LICENSE ] || fail "there is no LICENSE at the top of the tree, and the archive must carry it"

version=$(sed -n 's/^project([^)]* VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(... VERSION x.y) in CMakeLists.txt"
name=cairn-board-tools-$version
commit=$(git rev-parse HEAD)
# Every time in the archive is the commit's; the compilers read it too,
# should anything ask them for the date.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
LC_ALL=C
export LC_ALL
# CMake takes these from the environment into every compile and link: the
# files would then be this shell's, not the commit's.
unset CFLAGS CXXFLAGS LDFLAGS

# The builds afresh each time: a folder left from another commit or other
# tools must not lend it anything.
work=build-release
rm -rf "$work"
mkdir -p "$work" dist

# build <folder> <toolchain file>: the two programs, configured as the
# board_build() legs configure theirs, so that the files are theirs too.
build() {
  cmake -S . -B "$work/$1" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$2" -DCMAKE_BUILD_TYPE=MinSizeRel
  cmake --build "$work/$1" --target cairnvar teleslot
}
build musl powerpc-linux-musl.cmake
build uclibc powerpc-linux-uclibc-static.cmake

stage=$work/stage/$name
mkdir -p "$stage/musl" "$stage/uclibc" "$stage/man"
for libc in musl uclibc; do
  cp "$work/$libc/reader/cairnvar" "$work/$libc/bridge/teleslot" "$stage/$libc/"
done
cp man/cairnvar.1 man/teleslot.1 "$stage/man/"
cp LICENSE "$stage/LICENSE"
sed -e "s/@VERSION@/$version/g" -e "s/@COMMIT@/$commit/g" \
    -e "s/@DATE@/$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC')/g" \
    docs/board-readme.txt >"$stage/README"
(cd "$stage" && find . -type f | sed 's|^\./||' | sort | xargs sha256sum) >"$work/SHA256SUMS"
mv "$work/SHA256SUMS" "$stage/SHA256SUMS"

# Modes set here, not left to the umask or to how the files were made.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage"/musl/* "$stage"/uclibc/*

# No pipe: a failing tar would leave gzip a short archive to compress.
archive=dist/$name-powerpc.tar.gz
tar --format=ustar --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner \
    -C "$work/stage" -cf "$work/$name.tar" "$name"
gzip -9 -n -c "$work/$name.tar" >"$archive.part"
mv "$archive.part" "$archive"
echo "$top/$archive"
