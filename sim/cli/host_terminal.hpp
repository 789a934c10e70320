// The person's side of USART0: their terminal in raw mode (restored on every
// way out), a pseudo-terminal for a terminal program, the simulator's own
// messages, and the bytes they type.
#pragma once

#include <cstddef>
#include <string>

#include "board.hpp"
#include "gdb_server.hpp"

namespace cli {

// Raw mode on `fd`, restored by restore_terminal(), at exit() and on the
// signals that end the program.  Does nothing when fd is no terminal.
void enter_raw_mode(int fd);
void restore_terminal();
bool raw_mode();

// One message of the simulator itself, "efr32sim: LINE", on standard error.
void say(const std::string& line);

// Writes everything, retrying on EINTR; a reader that went away is ignored,
// since the board keeps running.
void write_all(int fd, const void* data, std::size_t n);

// A raw pseudo-terminal master, its peer's path in `path`; -1 with errno set
// when none can be had.
int open_pty(std::string& path);

// SIGINT and SIGTERM end a --pty session cleanly: stop_requested() turns true.
void catch_stop_signals();
bool stop_requested();

// The terminal's input as the board and the debugger wait for it: `fd` is
// read when poll() finds it readable.  In raw mode Ctrl-] quits.  A
// pseudo-terminal whose peer closed waits for the next one rather than
// ending.
sim::HostInput host_input(sim::Board& board, int fd, bool pty);

}  // namespace cli
