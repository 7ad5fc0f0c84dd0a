#!/bin/sh
# Builds the programs for this machine and shows them at work, each command
# as a user would type it, with its output and its exit status: the reader
# on the shipped sample flash image, then the bridge on a pseudo-terminal
# that plays a serial line with a modem at its far end, reached with socat
# or nc where one is installed, in the foreground and as a daemon.
# Needs only cmake and g++ (installed here when run as root on Debian and
# missing). Every process it starts, it ends by pid, on every way out.
set -eu
cd "$(dirname "$0")/.."
build=${DEMO_BUILD_DIR:-build-demo}

if ! command -v cmake >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y cmake g++ make >/dev/null
  fi
fi
cmake -S . -B "$build" -DBUILD_TESTING=OFF -U '*_LEG' -DALL_LEGS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target cairnvar teleslot sample_image demo_line >/dev/null

# The commands below are shown as typed on a board: the programs on PATH,
# by absolute path whether DEMO_BUILD_DIR is relative or not.
case $build in
  /*) top=$build ;;
  *) top=$PWD/$build ;;
esac
PATH=$top/reader:$top/bridge:$PATH
tmp=$(mktemp -d)
started=""  # pids of what this script started, ended on every way out
port=""
pts=""
cleanup() {
  for pid in $started $(find_daemon); do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() { echo "demo: $*" >&2; exit 1; }

# run COMMAND...: shows it, runs it, shows its exit status.
run() {
  echo "\$ $*"
  status=0
  "$@" 2>&1 || status=$?
  echo "[exit status $status]"
  echo
}

# wait_for SECONDS COMMAND...: until COMMAND succeeds, for at most SECONDS.
wait_for() {
  tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# Something listens on the port, on whichever local address.
listening() { grep -q ":$(printf %04X "$port") 00000000:0000 0A" /proc/net/tcp; }
# Gone, or a zombie that its new parent has yet to reap.
gone() { [ "$(cut -d ' ' -f 3 2>/dev/null </proc/"$1"/stat)" = Z ] || ! kill -0 "$1" 2>/dev/null; }

# The daemon, found by its command line; it writes no pid file.
find_daemon() {
  [ -n "$port" ] || return 0
  for cmdline in /proc/[0-9]*/cmdline; do
    if [ "$(tr '\0' ' ' 2>/dev/null <"$cmdline")" = "teleslot -b 127.0.0.1 -p $port -d $pts -s 9600 " ]; then
      pid=${cmdline#/proc/}
      echo "${pid%/cmdline}"
    fi
  done
}

image=$build/sample/environment.img
echo "The programs are $build/reader/cairnvar and $build/bridge/teleslot."
echo "The sample flash image $image holds a 4096-byte block at offset 0x2000,"
echo "and a two-copy environment of 4096 bytes a copy at 0x4000 and 0x5000."
echo
echo "# List every variable:"
run cairnvar -d "$image" -o 2000 -s 4096
echo "# Look names up. A lookup always ends with status 1, found or not:"
echo "# in a script, test what it printed, not its status."
run cairnvar -d "$image" -o 2000 -s 4096 board_name net_address
run cairnvar -n -d "$image" -o 2000 -s 4096 console
run cairnvar -d "$image" -o 2000 -s 4096 boot_delay
echo "# A device that is not there:"
run cairnvar -d /dev/mtd9 -o 2000 -s 4096
echo "# Where are the environments? -S searches the device:"
run cairnvar -S -d "$image"
echo "# Two copies: -r names the second, and the copy the boot loader uses is read:"
run cairnvar -d "$image" -o 4000 -s 4096 -r 5000 update_slot

# The serial line: a pseudo-terminal, with a modem at its far end. It
# lasts as long as this script holds the pipe to it open.
mkfifo "$tmp/hold"
"$build/sample/demo_line" line <"$tmp/hold" >"$tmp/line" &
started="$started $!"
exec 5>"$tmp/hold"
wait_for 10 grep -q . "$tmp/line" || fail "no pseudo-terminal"
read -r pts port <"$tmp/line"

if command -v socat >/dev/null 2>&1; then
  client="socat - TCP:127.0.0.1:$port"
elif command -v nc >/dev/null 2>&1; then
  client="nc 127.0.0.1 $port"
else
  client="$build/sample/demo_line client 127.0.0.1 $port"
fi

# session: a client connects, types "AT" and Enter, reads the modem's
# answer, and leaves (Ctrl-C: here, killed by its pid).
session() {
  mkfifo "$tmp/keys"
  $client <"$tmp/keys" >"$tmp/screen" 2>&1 &
  viewer=$!
  started="$started $viewer"
  exec 4>"$tmp/keys"
  echo "\$ $client"
  echo "AT                    (typed, then Enter)"
  printf 'AT\n' >&4
  wait_for 10 grep -qs OK "$tmp/screen" || fail "no answer through the bridge"
  tr -d '\r' <"$tmp/screen"
  echo "^C"
  kill "$viewer"
  wait "$viewer" 2>/dev/null || true
  exec 4>&-
  rm -f "$tmp/keys"
}

echo "# The bridge: the serial line $pts (a pseudo-terminal with a modem"
echo "# at its far end) on TCP port $port. In the foreground, logging"
echo "# connections and dumping the traffic in hex:"
echo "\$ teleslot -f -D 3 -p $port -d $pts -s 9600 &"
teleslot -f -D 3 -p "$port" -d "$pts" -s 9600 >"$tmp/log" 2>&1 &
bridge=$!
started="$started $bridge"
wait_for 10 listening || fail "the bridge is not listening: $(cat "$tmp/log")"
echo
case $client in
  */demo_line*) echo "# Neither socat nor nc is installed: the demo's own client stands in for" \
                     "\"nc 127.0.0.1 $port\"." ;;
esac
echo "# A client, in another terminal:"
session
wait_for 10 grep -q "Connection closed" "$tmp/log" || fail "the session did not end"
echo
echo "# The bridge's output meanwhile:"
cat "$tmp/log"
echo
echo "# Stopping it (Ctrl-C, or kill by its pid):"
echo "\$ kill $bridge"
kill "$bridge"
status=0
wait "$bridge" 2>/dev/null || status=$?
echo "[teleslot's exit status $status: 128 + 15, killed by SIGTERM]"
echo

echo "# As a daemon: it detaches, and the invoker gets 0 once it listens."
echo "# -b 127.0.0.1: on the loopback address alone, out of the network's reach"
echo "# (from another machine, through an SSH tunnel: see teleslot(1), SECURITY)."
run teleslot -b 127.0.0.1 -p "$port" -d "$pts" -s 9600
wait_for 10 listening || fail "the daemon is not listening"
session
echo
echo "# It writes no pid file: find it by its command line, and stop it by its pid."
if command -v pgrep >/dev/null 2>&1; then
  echo "\$ pgrep -f 'teleslot -b 127.0.0.1 -p $port '"
  daemon=$(pgrep -f "teleslot -b 127.0.0.1 -p $port ") || true
else
  echo "# (no pgrep here: the demo reads /proc/*/cmdline itself)"
  daemon=$(find_daemon)
fi
[ -n "$daemon" ] || fail "the daemon is not running"
echo "$daemon"
echo
run kill "$daemon"
wait_for 10 gone "$daemon" || fail "the daemon did not end"

echo "# Read the manual pages: man -l man/cairnvar.1, man -l man/teleslot.1"
echo "# Install both and their pages: cmake --install $build --prefix /usr/local"
echo "# For a board: README.md."
