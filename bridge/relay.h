// One client's session on the serial line.
#pragma once

// Debug mask, set from the command line: bit 0 logs connections, bit 1
// dumps relayed bytes in hex. 0 in a detached bridge.
extern int debug_level;

// How soon a client that is gone without a word (a cable pulled, a laptop
// asleep, a NAT that forgot the connection) frees the bridge. The system's
// keepalive waits two hours before its first probe, and a send to a dead
// peer is retried for about 15 minutes; meanwhile nobody else reaches the
// line. With these, a minute without an answer means gone: an idle client
// is probed after 30 s of silence, every 10 s after that, and a client
// that answers (any live one, however long it sends nothing) is kept. The
// probes cost a few bytes a minute, and keep a NAT's memory of the
// connection fresh besides. The user time-out bounds the same minute for
// bytes sent and never acknowledged, which is what frees the bridge blocked
// sending to a client that is gone; it also ends a client whose window stays
// shut for a minute while the line sends, as it cannot tell a reader that
// has paused from a dead one. Set with keepalive, it also decides when the
// probes give up, so it is their sum. The session waits no longer than
// that for a client to take the last bytes of a line that died, so that a
// client too slow to take them frees the bridge as a vanished one does.
constexpr int keepalive_idle_s = 30;
constexpr int keepalive_interval_s = 10;
constexpr int keepalive_probes = 3;
constexpr int user_timeout_ms = (keepalive_idle_s + keepalive_interval_s * keepalive_probes) * 1000;

// Opens the serial device, sets the line up raw at 9600 baud 8N1, and copies
// bytes both ways until the client ends the connection, until writing to
// the client fails (TCP found it gone included), or until the line has hung
// up and has been read to its end. In that last case the line is closed and
// the client gets end of file behind the line's last bytes; what it sends
// for the line is dropped until it has acknowledged them all, and then until
// it closes, for 2 s at most, never past user_timeout_ms in all. The client
// socket stays open for the caller to close; the serial device is closed on
// return. The speed value is accepted for the command line's sake only: the
// line always runs at 9600 baud.
void relay_session(int client, const char *device, int speed);
