// The person's side of USART0: their terminal in raw mode (restored on every
// way out), a pseudo-terminal for a terminal program, the simulator's own
// messages, and the bytes they type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/debug/host_loop.hpp"

namespace cli {

// Raw mode on `fd`, restored by restore_terminal(), at exit() and on the
// signals that end the program.  Ctrl-C still raises SIGINT, which ends the
// run as a signal does; Ctrl-\ and Ctrl-Z are bytes for the firmware.  Does
// nothing when fd is no terminal.
void enter_raw_mode(int fd);
// The same for a terminal whose keys are only looked at (the simulator's own
// under --pty): no echo, no line editing, Ctrl-C still SIGINT, and output as
// before.  Only when fd is a terminal and the simulator its foreground job;
// false otherwise.
bool enter_key_mode(int fd);
void restore_terminal();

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

// Writes everything, retrying on EINTR unless a stop signal came; false
// (errno set) when a write failed.  The board keeps running either way.
// With `drop`, what cannot be written at once is dropped, as a serial line
// nobody listens to loses it (a pseudo-terminal without its terminal
// program).
bool write_all(int fd, const void* data, std::size_t n, bool drop = false);

// A raw, non-blocking pseudo-terminal master, its peer's path in `path`; -1
// with errno set when none can be had.  Its peer has been opened and closed
// once, so that the master shows a hang-up until a terminal program opens it.
int open_pty(std::string& path);

// SIGINT, SIGTERM and SIGHUP end the simulator with an end line of its own:
// the handler notes the first and makes signal_fd() readable.  A second one
// restores the terminal and exits at once, in case the first is not acted on.
void catch_stop_signals();
int signal_fd();
int stop_signal();  // 0 until one came
const char* signal_name(int sig);

// The terminal's input as the host loop watches it: `fd` is read when poll()
// finds it readable, each byte held by the board until the firmware is ready
// for input.  In raw mode Ctrl-] quits, and a terminal that hangs up ends the
// run as its SIGHUP does.  With `pty` (the firmware's terminal is the
// pseudo-terminal at `pty_path`) the simulator's own terminal, when it has
// one, is watched for Ctrl-] alone.
sim::HostInput host_input(sim::Board& board, int fd, bool pty, const std::string& pty_path);

}  // namespace cli
