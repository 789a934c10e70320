// A GDB remote-serial-protocol server for the simulated board, so that
// gdb-multiarch can debug the unmodified image: `target remote 127.0.0.1:PORT`.
//
// It listens on the loopback interface only and serves one debugger at a
// time.  It never waits by itself: the host loop (host_loop.hpp) watches
// its sockets with the terminal and signals, hands it what came, and runs
// the board while the debugger lets it run (after `c`), so that the
// dialogue at the terminal goes on under the debugger.  The one wait is for
// a debugger to take a reply when its connection is full: at most 2 s, after
// which it is dropped, and given up at once for a stop signal.
//
// Breakpoints live in the board, not in the image: Z0 and Z1 both become
// board breakpoints, and memory reads show the instructions as linked.
// Watchpoints (Z2-Z4) work on RAM, on the peripheral registers and, for
// reads, on flash; one that cannot work is refused with an error, so that gdb
// says it could not insert it.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.hpp"
#include "sim/replay/history.hpp"

namespace sim {

class GdbServer {
  public:
    using Clock = std::chrono::steady_clock;
    // Binds 127.0.0.1:port (0: a free port the system picks) and listens.
    // Throws std::runtime_error when the port cannot be had.
    GdbServer(Board& board, std::uint16_t port);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    std::uint16_t port() const { return port_; }
    int listen_fd() const { return listen_fd_; }
    int conn_fd() const { return conn_; }
    bool attached() const { return conn_ >= 0; }
    // The debugger let the core run (`c`) and waits for it to stop.
    bool running() const { return running_; }
    // Packets came that wait for the core to be held (after a stop, those
    // sent while it ran): serve() takes them without the socket turning
    // readable again.
    bool has_packet() const;
    // The signals that end the simulator turn `fd` readable: a reply the
    // debugger does not take is given up then, and the server sends nothing
    // more.
    void watch_signals(int fd) { signal_fd_ = fd; }

    // The signals of the stop replies, by gdb's numbers for them (the POSIX
    // ones): the core has nothing else to report.
    enum class Signal : int {
        Interrupt = 2,  // SIGINT: stopped for the debugger's interrupt
        Trap = 5,       // SIGTRAP: a step, a breakpoint, a watchpoint, an end
    };

    // The listener is readable: takes the debugger that waits there, whose
    // first `?` hears `signal`: Trap for a core held before its first
    // instruction, Interrupt for firmware stopped by the attach.  With one
    // attached already, a second is turned away at once.  True when one was
    // taken.
    bool take_connection(Signal signal);

    enum class Request {
        None,    // nothing the host loop has to do
        Resume,  // `c`: run the board until it stops, then report()
        Detach,  // `detach`, or the debugger went away: the firmware runs on
        Kill,    // `kill`: the simulator should end
    };
    // The connection is readable and the core is held: answers the packets
    // that came, until one of them asks something of the host loop.
    Request serve();
    // The connection is readable while the core runs: true when the board
    // has to stop, because the debugger interrupted it or went away.
    bool watch_running();
    // After the board stopped for watch_running(): Detach when the debugger
    // went away, otherwise the interrupt is answered and None.
    Request stopped_for_debugger();
    // The board stopped while the debugger let it run: the stop reply.
    // `budget`: the run's --max-cycles, for the words when it was reached.
    void report(const RunResult& r, std::optional<Cycles> budget) { report(r, false, budget); }

    // Where the server says what happens to the connection.
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    // The run's recorded history (gdb_reverse.cpp): reverse-step and
    // reverse-continue (`bs`, `bc`), and `s` and `c` while the board stands
    // in its past.  Without one, the debugger hears in words that this run
    // cannot go back.
    void set_history(replay::History* history);

    // `monitor NAME [ARGUMENTS]`: `monitor help` lists them in this order.
    struct MonitorCommand {
        std::string_view name, arguments, help;
        void (GdbServer::*run)(std::string_view arguments);
    };
    static std::span<const MonitorCommand> monitor_commands();

  private:
    // How a packet or a query is told by its start: the whole packet, or a
    // prefix of it.  `console`: its reply may be preceded by console output
    // (O packets): the resumes, whose stop reply gdb waits for, and monitor
    // commands.
    enum class Match { Exact, Prefix };
    template <typename Handler>
    struct Route {
        std::string_view text;
        Match match;
        bool console;
        Handler handler;
        bool matches(std::string_view packet) const {
            return match == Match::Exact ? packet == text : packet.substr(0, text.size()) == text;
        }
    };
    // A packet handler sends its reply itself (a resume sends none until the
    // core stops); a query's is sent for it.
    using PacketRoute = Route<std::optional<Request> (GdbServer::*)(const std::string& packet)>;
    using QueryRoute = Route<std::string (GdbServer::*)(std::string_view packet)>;
    static const PacketRoute kPackets[];
    static const QueryRoute kQueries[];
    static const MonitorCommand kMonitorCommands[];

    // The firmware's end at the last stop reply, for `monitor end`.
    struct EndReport {
        End end;
        std::string message;  // the sentence gdb was told
        Cycles cycles;
        std::uint32_t pc;
    };

    // ---- the packets ----
    std::optional<Request> on_stop_query(const std::string& packet);
    std::optional<Request> on_read_registers(const std::string& packet);
    std::optional<Request> on_write_registers(const std::string& packet);
    std::optional<Request> on_read_register(const std::string& packet);
    std::optional<Request> on_write_register(const std::string& packet);
    std::optional<Request> on_read_memory(const std::string& packet);
    std::optional<Request> on_write_memory(const std::string& packet);
    std::optional<Request> on_resume(const std::string& packet);
    std::optional<Request> on_reverse(const std::string& packet);
    std::optional<Request> on_kill(const std::string& packet);
    std::optional<Request> on_detach(const std::string& packet);
    std::optional<Request> on_thread(const std::string& packet);
    std::optional<Request> on_breakpoint(const std::string& packet);
    std::optional<Request> on_vcont_actions(const std::string& packet);
    std::optional<Request> on_vcont(const std::string& packet);
    std::optional<Request> on_no_ack_mode(const std::string& packet);
    std::optional<Request> on_query(const std::string& packet);

    // ---- the queries ----
    std::string supported(std::string_view packet);
    std::string features(std::string_view packet);
    std::string attached_query(std::string_view packet);
    std::string current_thread(std::string_view packet);
    std::string first_threads(std::string_view packet);
    std::string more_threads(std::string_view packet);
    std::string symbols(std::string_view packet);
    std::string remote_command(std::string_view packet);

    // ---- the monitor's commands (the history's in gdb_reverse.cpp) ----
    void monitor_reset(std::string_view arguments);
    void monitor_help(std::string_view arguments);
    void monitor_end(std::string_view arguments);
    void monitor_history(std::string_view arguments);
    void monitor_goto(std::string_view arguments);
    void monitor_timeline(std::string_view arguments);
    // ---- going back in time (gdb_reverse.cpp) ----
    void reverse(const std::string& packet);
    std::optional<Request> resume_in_past(bool step);
    void report_move(const replay::History::Moved& moved);
    std::string history_words() const;
    bool take_packet(std::string* payload);
    void too_long();
    void look_for_interrupt();
    // Reads what has come; true when it stopped with the buffer full.
    bool receive();
    void send_raw(std::string_view bytes);
    void send_packet(std::string_view payload);
    void send_output(std::string_view text);
    void turn_away();
    std::string gone_message() const;
    // Closes the connection with `why` in the log; the board keeps no
    // breakpoint or watchpoint of the debugger's.
    void drop_connection(const std::string& why);

    std::optional<Request> handle(const std::string& packet);
    std::optional<Request> resume(bool step);
    std::optional<Request> resume_range(std::uint32_t from, std::uint32_t to);
    void report(const RunResult& r, bool stepped, std::optional<Cycles> budget = std::nullopt);
    std::string stop_reason(bool breaks) const;
    void send_stop(Signal signal, std::string_view reason = {});
    std::string stop_reply(Signal signal, std::string_view reason = {}) const;

    std::string read_registers() const;
    bool write_registers(std::string_view hex);
    std::optional<std::string> read_register(unsigned n) const;
    bool write_register(unsigned n, std::string_view hex);
    std::string read_memory(std::uint32_t address, std::uint32_t length);
    std::string breakpoint(const std::string& packet, bool insert);
    void monitor(std::string_view command);

    Board& board_;
    int listen_fd_ = -1, conn_ = -1;
    std::uint16_t port_ = 0;
    std::function<void(const std::string&)> log_;

    std::string in_;            // bytes from gdb not yet taken
    std::string last_sent_;     // for a '-' from gdb
    bool no_ack_ = false;
    bool interrupt_ = false;    // 0x03 seen
    bool gone_ = false;         // the connection closed or failed
    bool running_ = false;      // after `c`, until the stop reply
    // A resume or a monitor command waits for its final reply: console
    // output (O packets) may go to gdb.  At any other time gdb takes an O
    // packet for the reply to its next request.
    bool console_open_ = false;
    int signal_fd_ = -1;
    bool stopping_ = false;     // a stop signal came while a reply waited
    std::string gone_why_;      // why the server closed it, when it did
    std::string last_stop_;     // what `?` answers
    std::optional<EndReport> end_;  // the firmware's end, when the last stop was one

    std::set<std::uint32_t> soft_breaks_, hard_breaks_;
    struct Watch {
        std::uint32_t address, length;
        char kind;
    };
    std::vector<Watch> watches_;

    replay::History* history_ = nullptr;
};

}  // namespace sim
