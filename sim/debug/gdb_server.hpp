// A GDB remote-serial-protocol server for the simulated board, so that
// gdb-multiarch can debug the unmodified image: `target remote 127.0.0.1:PORT`.
//
// It listens on the loopback interface only and serves one debugger at a
// time.  While a debugger is attached, serve() owns the simulator's loop: it
// answers packets while the core is held, and on `c` it runs the board,
// watching the socket for gdb's interrupt and the host terminal for typed
// input, so that the dialogue at the terminal goes on under the debugger.
//
// Breakpoints live in the board, not in the image: Z0 and Z1 both become
// board breakpoints, and memory reads show the instructions as linked.
// Watchpoints (Z2-Z4) work on RAM, on the peripheral registers and, for
// reads, on flash; one that cannot work is refused with an error, so that gdb
// says it could not insert it.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sim/board.hpp"

namespace sim {

// The host side of the terminal, which the server has to keep serving while
// the firmware runs under the debugger.
struct HostInput {
    enum class Event {
        Typed,    // bytes went to the board
        Nothing,  // nothing this time (a pseudo-terminal without a peer)
        Ended,    // the input has ended for good
        Quit,     // the person asked the simulator to end
    };
    int fd = -1;         // live terminal input to wait on; -1 when input is not live
    bool ended = false;  // set once read() has said Ended
    // Reads from fd after poll() found it readable, and types what came.
    std::function<Event()> read;
    // True when a signal asked the simulator to end; checked when a wait is
    // interrupted.
    std::function<bool()> stopping;
};

class GdbServer {
  public:
    // Binds 127.0.0.1:port (0: a free port the system picks) and listens.
    // Throws std::runtime_error when the port cannot be had.  `max_cycles`
    // is the run limit of every `continue`, as an absolute cycle count.
    GdbServer(Board& board, std::uint16_t port, Cycles max_cycles);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }
    int listen_fd() const { return listen_fd_; }
    bool attached() const { return conn_ >= 0; }
    // A debugger is waiting to be accepted (never blocks).
    bool connection_pending() const;

    // Waits for a debugger and takes it.  `signal` is what its first `?`
    // hears: 5 (SIGTRAP) for a core held before its first instruction, 2
    // (SIGINT) for firmware stopped by the attach.  False when host.stopping()
    // ended the wait.
    bool accept(int signal, const HostInput& host);

    enum class Outcome {
        Detached,  // `detach`, or the debugger went away: the firmware runs on
        Killed,    // `kill`: the simulator should end
        Quit,      // the person quit at the terminal
        Stopped,   // a signal asked the simulator to end
    };
    // Serves the attached debugger until it lets go of the board.
    Outcome serve(HostInput& host);

    // Where the server says what happens to the connection.
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    // How often a running board looks at the socket, in basic blocks.
    static constexpr unsigned kPollBlocks = 4096;

  private:
    enum class Wait { Typed, Interrupted, Gone, Quit, Stopped, Ended };

    std::optional<std::string> next_packet(const HostInput& host);
    bool take_packet(std::string* payload);
    void receive();
    void send_raw(std::string_view bytes);
    void send_packet(std::string_view payload);
    void send_output(std::string_view text);
    void turn_away();
    void drop_connection(const std::string& why);
    std::string gone_message() const;

    std::optional<Outcome> handle(const std::string& packet, HostInput& host);
    std::optional<Outcome> resume(bool step, HostInput& host);
    Wait wait_for_input(HostInput& host);
    void report(const RunResult& r, bool stepped);
    std::string stop_reply(int signal, std::string_view reason = {}) const;

    std::string read_registers() const;
    bool write_registers(std::string_view hex);
    std::optional<std::string> read_register(unsigned n) const;
    bool write_register(unsigned n, std::string_view hex);
    std::string read_memory(std::uint32_t address, std::uint32_t length);
    std::string query(const std::string& packet);
    std::string breakpoint(const std::string& packet, bool insert);
    std::string monitor(const std::string& command);

    Board& board_;
    Cycles max_cycles_;
    int listen_fd_ = -1, conn_ = -1;
    std::uint16_t port_ = 0;
    std::function<void(const std::string&)> log_;

    std::string in_;            // bytes from gdb not yet taken
    std::string last_sent_;     // for a '-' from gdb
    bool no_ack_ = false;
    bool interrupt_ = false;    // 0x03 seen
    bool gone_ = false;         // the connection closed or failed
    std::string gone_why_;      // why the server closed it, when it did
    std::string last_stop_;     // what `?` answers

    std::set<std::uint32_t> soft_breaks_, hard_breaks_;
    struct Watch {
        std::uint32_t address, length;
        char kind;
    };
    std::vector<Watch> watches_;
};

}  // namespace sim
