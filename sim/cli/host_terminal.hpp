// The person's side of USART0: their terminal in raw mode (restored on every
// way out), a pseudo-terminal for a terminal program, the simulator's own
// messages, and the bytes they type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/board.hpp"
#include "sim/debug/gdb_server.hpp"

namespace cli {

// Raw mode on `fd`, restored by restore_terminal(), at exit() and on the
// signals that end the program.  Does nothing when fd is no terminal.
void enter_raw_mode(int fd);
void restore_terminal();
bool raw_mode();

// One message of the simulator itself, "efr32sim: LINE", on standard error,
// always on a line of its own: when the firmware's last byte on the same
// screen or file left a line open, the message starts a new one.
void say(const std::string& line);

// A byte of the firmware for standard output, where say() can see it.
void show_firmware_byte(std::uint8_t byte);
// Once a byte could not be written there: "standard output: cannot write:
// the system's reason".  The run goes on; its end says the output is
// incomplete.
const std::optional<std::string>& firmware_output_error();

// Writes everything, retrying on EINTR; false (errno set) when a write
// failed.  The board keeps running either way.
bool write_all(int fd, const void* data, std::size_t n);

// A raw pseudo-terminal master, its peer's path in `path`; -1 with errno set
// when none can be had.
int open_pty(std::string& path);

// Holds until a terminal program has opened the peer of the pseudo-terminal
// `master`, whose path is `path`; false when a stop signal came first.
bool wait_for_peer(int master, const std::string& path);

// SIGINT and SIGTERM end a --pty session cleanly: stop_requested() turns true.
void catch_stop_signals();
bool stop_requested();

// The terminal's input as the board and the debugger wait for it: `fd` is
// read when poll() finds it readable.  In raw mode Ctrl-] quits.  A
// pseudo-terminal whose peer closed waits for the next one rather than
// ending.
sim::HostInput host_input(sim::Board& board, int fd, bool pty);

}  // namespace cli
