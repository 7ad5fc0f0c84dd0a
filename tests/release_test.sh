#!/bin/sh
# The release archive is the same byte for byte wherever and whenever it is
# built, and holds the very files the legs test:
#   release_test.sh SOURCE WORK STATIC_BUILD UCLIBC_STATIC_BUILD
# clones SOURCE's commit twice into WORK, at paths of different lengths, runs
# scripts/release.sh in each (the second under another umask and time zone,
# and with compiler flags in its environment), and compares the two
# archives. It then checks the archive's form directly, since two runs on
# one machine can agree by chance (the order of a folder's entries, the
# umask of one user, two runs within one second): the entries in order, each
# with its mode, owner 0:0 and the commit's time; gzip's header without name
# or time; SHA256SUMS; no path of the builds or of the tools cache in the
# programs; and the programs equal to those of the static and uclibc-static
# legs (STATIC_BUILD, UCLIBC_STATIC_BUILD), which the suite runs.
set -u
src=$1
work=$2
static_build=$3
uclibc_static_build=$4
failed=0

fail() {
  printf 'FAIL: %s\n' "$*"
  failed=1
}

commit=$(git -C "$src" rev-parse HEAD) || { fail "$src is not a git checkout"; exit 1; }
if [ -n "$(git -C "$src" status --porcelain)" ]; then
  echo "NOTE: $src has changes not committed: the clones build its commit, the legs its work tree"
fi
version=$(sed -n 's/^project([^)]* VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
top=cairn-board-tools-$version
epoch=$(git -C "$src" log -1 --format=%ct "$commit")

rm -rf "$work"
one=$work/one/cairn-board-tools
two=$work/elsewhere/a-longer-folder-name/clone

# release <clone> <log>: clones the commit there and runs the release script;
# prints the archive's path, the script's last line, and all else on
# standard error.
release() {
  mkdir -p "$(dirname "$1")"
  if ! git clone --quiet --no-checkout "$src" "$1" || ! git -C "$1" checkout --quiet --detach "$commit"; then
    echo "FAIL: could not clone $commit of $src into $1" >&2
    return 1
  fi
  started=$(date +%s)
  if ! (cd "$1" && scripts/release.sh) >"$2" 2>&1; then
    tail -n 30 "$2" >&2
    echo "FAIL: scripts/release.sh failed in $1 (log: $2)" >&2
    return 1
  fi
  echo "release.sh in $1: $(($(date +%s) - started)) s" >&2
  tail -n 1 "$2"
}
a=$(umask 022; TZ=UTC; export TZ; release "$one" "$work/one.log") || exit 1
b=$(umask 077; TZ=Pacific/Kiritimati; CXXFLAGS=-fno-inline; export TZ CXXFLAGS; release "$two" "$work/two.log") || exit 1
echo "$a"
echo "$b"

case $a in
"$one/dist/$top-powerpc.tar.gz") ;;
*) fail "the archive is $a, not dist/$top-powerpc.tar.gz in the clone" ;;
esac
[ -f "$a" ] || { fail "there is no $a"; exit 1; }

# The same bytes; where not, which entries differ, in name or header or
# contents.
unpacked_b=$work/unpacked-two
if ! cmp "$a" "$b"; then
  fail "the two archives differ"
  mkdir -p "$work/unpacked-one" "$unpacked_b"
  TZ=UTC tar --numeric-owner --full-time -tvzf "$a" >"$work/list-one"
  TZ=UTC tar --numeric-owner --full-time -tvzf "$b" >"$work/list-two"
  diff "$work/list-one" "$work/list-two"
  tar -xzf "$a" -C "$work/unpacked-one" && tar -xzf "$b" -C "$unpacked_b" && diff -r "$work/unpacked-one" "$unpacked_b"
fi
sha256sum "$a"

# gzip's header: no file name (flag 0x08) and a time of 0 (bytes 4 to 7).
flags=$(od -An -tu1 -j3 -N1 "$a" | tr -d ' ')
stamp=$(od -An -tu4 -j4 -N4 "$a" | tr -d ' ')
if [ $((flags & 8)) -ne 0 ] || [ "$stamp" != 0 ]; then
  fail "gzip's header holds a name (flags $flags) or a time ($stamp)"
fi

# Every entry, in order, with its mode, owner and time; sizes aside.
when=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
expected=$(
  for entry in d/ f/LICENSE f/README f/SHA256SUMS d/man/ f/man/cairnvar.1 f/man/teleslot.1 \
               d/musl/ x/musl/cairnvar x/musl/teleslot d/uclibc/ x/uclibc/cairnvar x/uclibc/teleslot; do
    case $entry in
    d/*) mode=drwxr-xr-x ;;
    f/*) mode=-rw-r--r-- ;;
    x/*) mode=-rwxr-xr-x ;;
    esac
    echo "$mode 0/0 $when $top/${entry#?/}"
  done
)
got=$(TZ=UTC tar --numeric-owner --full-time -tvzf "$a" | awk '{ print $1, $2, $4, $5, $6 }')
if [ "$got" != "$expected" ]; then
  fail "the entries are not as they must be"
  printf '%s\n' "$expected" >"$work/expected-entries"
  printf '%s\n' "$got" | diff "$work/expected-entries" -
fi

unpacked=$work/unpacked
mkdir -p "$unpacked"
tar -xzf "$a" -C "$unpacked" || { fail "$a does not unpack"; exit 1; }
cd "$unpacked/$top" || exit 1

# SHA256SUMS: sha256sum's own format, every other file once, each sum right.
listed=$(sed 's/^[0-9a-f]\{64\}  //' SHA256SUMS)
present=$(find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
[ "$listed" = "$present" ] || fail "SHA256SUMS lists $(echo "$listed" | tr '\n' ' ')and the archive holds $(echo "$present" | tr '\n' ' ')"
sha256sum --quiet --strict -c SHA256SUMS || fail "sha256sum -c SHA256SUMS"

# The files the legs test.
for pair in musl/cairnvar:$static_build/reader/cairnvar musl/teleslot:$static_build/bridge/teleslot \
            uclibc/cairnvar:$uclibc_static_build/reader/cairnvar uclibc/teleslot:$uclibc_static_build/bridge/teleslot; do
  cmp "${pair%%:*}" "${pair#*:}" || fail "${pair%%:*} is not the file its leg tests, ${pair#*:}"
done

# No path of the builds or of the tools in the programs: another machine
# would build elsewhere, with its tools in another home.
tools=${CAIRN_TOOLS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/cairn-board-tools}
for program in musl/cairnvar musl/teleslot uclibc/cairnvar uclibc/teleslot; do
  for path in "$one" "$two" "$src" "$static_build" "$uclibc_static_build" "$tools" "$HOME"; do
    if [ "$path" != / ] && grep -F -a -q "$path" "$program"; then
      fail "$program holds the path $path"
    fi
  done
done

[ "$failed" -eq 0 ] && echo "The release is reproducible, and its programs are the legs' own."
exit "$failed"
