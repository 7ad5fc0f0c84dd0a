// Helpers that look into this host's own kernel: a process's state in the
// host's /proc, the host's table of TCP connections seen from a client's
// side, the queues of a pseudo-terminal of the host's. They hold wherever
// the programs run on this host, natively or behind user-mode emulation
// (the emulator makes the host's system calls itself, on the host's
// sockets and terminals), and never on the emulated board, whose processes
// and sockets live in the guest's kernel: each fails the set-up there. The
// helpers in bridge_harness.h, which reach the programs through the target
// (target.h), hold on every leg.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "bridge_harness.h"

namespace testsupport {

// True once the process has sat in a blocking send (the host's sendto) for
// a while, within timeout.
bool wait_blocked_in_send(pid_t pid, double timeout);

// The target's serial line as the pseudo-terminal it is on this host.
pty_line &host_line(serial_line &line);

// True once the line's input queue, which the program reads on the slave,
// holds exactly count bytes, within timeout: what the far end sent has
// reached the program's side of the line.
bool wait_line_input(const pty_line &line, size_t count, double timeout);

// The program's end of the connection from a client's port (taken while the
// client's socket is open: tcp_client::local_port()) to its port, in this
// host's table of TCP sockets: its state (0x01 established, 0x08 closing after the
// client's end of file), the bytes it holds unread, and those it has sent
// that the client has not acknowledged. `found` is false once it is gone
// from the table, as after the client's reset.
struct connection_end {
    bool found;
    int state;
    long unread;
    long queued;
};
connection_end program_end_of(int port, int client_port);

// True once program_end_of(port, client_port) shows what `wanted` asks for,
// within timeout.
bool wait_program_end(int port, int client_port, const std::function<bool(const connection_end &)> &wanted,
                      double timeout);

}  // namespace testsupport
