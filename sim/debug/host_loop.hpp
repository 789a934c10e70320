// The host's side of a run: one loop for the plain run and for the run under
// a debugger.  It watches the terminal (a tty, a pipe or a pseudo-terminal),
// the gdb server's sockets and the signals that end the simulator, whether
// the board runs, sleeps, waits for input or is held (by a debugger, or at
// reset until a terminal program opens the pseudo-terminal), and runs the
// board in between.
//
// While the board runs, the loop looks outside from the board's own look
// (Board::set_periodic): at every millisecond of the chip's time, polling the
// host only when a millisecond of the wall clock has passed since it was
// last polled.  So a key, Ctrl-], a signal or a debugger is seen within a
// few milliseconds whatever the firmware does, and a busy firmware pays one
// clock read per look.  Paced to the wall clock, the waits of the pacer are
// spent in the same poll (wait_until).  When nothing can happen until the
// host does something, the loop blocks in poll(), using no CPU.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>

#include "sim/board.hpp"
#include "sim/debug/gdb_server.hpp"
#include "sim/debug/progress.hpp"

namespace sim {

// The terminal's input as the loop watches it.
struct HostInput {
    enum class Event {
        Typed,    // bytes went to the board (Board::type_live)
        Nothing,  // nothing this time
        Ended,    // the input has ended for good
        Quit,     // the person asked the simulator to end (Ctrl-])
        HungUp,   // the person's terminal went away: the run ends as by SIGHUP
    };
    int fd = -1;         // live input to watch; -1 when input is not live
    bool ended = false;  // set once read() has said Ended
    // A pseudo-terminal's master: its peer, the terminal program, may close
    // it and open it again.  Without a peer it reports a hang-up, and the
    // loop looks again every kPeerLook.
    bool peer_may_leave = false;
    // Reads from fd after poll() found it readable, and types what came.
    std::function<Event()> read;
    // A terminal watched for the person's keys alone (the simulator's own,
    // when the firmware's is a pseudo-terminal), during the run and after it;
    // -1 for none.  read_keys() says Quit, HungUp or Nothing.
    int keys_fd = -1;
    std::function<Event()> read_keys;
};

// The signals that end the simulator: `fd` turns readable when one came (a
// self-pipe the handler writes to); `pending()` names it, 0 for none.
struct HostSignals {
    int fd = -1;
    std::function<int()> pending;
};

class HostLoop {
  public:
    using Clock = std::chrono::steady_clock;
    // The least wall time between two polls of the host while the board runs.
    static constexpr std::chrono::milliseconds kPollEvery{1};
    // How often a pseudo-terminal without a peer is looked at again.
    static constexpr std::chrono::milliseconds kPeerLook{50};
    // A terminal program sets the line up right after opening it, and may
    // discard what arrived in between (picocom does, with TCSAFLUSH).
    static constexpr std::chrono::milliseconds kPeerSettle{200};

    enum class Hold {
        None,
        ForTerminal,  // at reset, until a terminal program opens the pseudo-terminal
        ForDebugger,  // before the first instruction, until a debugger attaches
    };
    struct Config {
        Board::Until until = Board::Until::Halt;
        Cycles until_cycles = 0;  // for Until::Cycles: counted from power-on
        // --max-cycles, the safety net: each run's own, counted again from
        // every warm reset of the board (Board::reset_at), whoever asked for
        // it; none when empty.
        std::optional<Cycles> budget;
        Hold hold = Hold::None;
    };

    // What the core was doing when the run ended from outside.
    enum class Doing { Running, Asleep, WaitingForInput, HeldForTerminal, WaitingForDebugger, HeldByDebugger };
    struct End {
        enum class How {
            Ended,   // the firmware ended, or the run reached its condition: see result
            Quit,    // Ctrl-] at the terminal
            Signal,  // a signal ended the simulator: see signal
            Killed,  // the debugger killed the simulator
        };
        How how = How::Ended;
        RunResult result{};  // for Ended; for the others, the cycles and pc when it came
        int signal = 0;
        Doing doing = Doing::Running;
    };

    // `gdb` may be null.  The loop is the board's periodic look from here on.
    HostLoop(Board& board, HostInput& input, HostSignals signals, GdbServer* gdb, Config config);
    ~HostLoop();
    HostLoop(const HostLoop&) = delete;
    HostLoop& operator=(const HostLoop&) = delete;

    // Until the firmware ends with no debugger attached, the person quits, a
    // signal ends the simulator or the debugger kills it.  After an end of
    // the firmware it may be called again (a warm reset).
    End run();

    // For the wall-clock pacer: waits until `t`, watching the host; false
    // when something came first, for the board's next look to take.
    bool wait_until(Clock::time_point t);

    // After the end of the run, on a pseudo-terminal: the person's terminal
    // program stays connected until a signal ends the simulator; what it
    // sends is read and dropped.  Without one the master hangs up, and is
    // looked at again every kPeerLook.  Ctrl-] on the keys' terminal ends it
    // too.
    void linger();

    // --progress-fd: told at each poll while the board runs, and whenever
    // the loop finds the board standing; may be null.
    void set_progress(Progress* progress) { progress_ = progress; }

  private:
    enum class State { Running, WaitingForInput, HeldForTerminal, WaitingForDebugger, HeldByDebugger };
    struct Ready {
        bool signal = false, input = false, hangup = false, listen = false, conn = false, keys = false;
        bool any() const { return signal || input || hangup || listen || conn || keys; }
    };

    Ready poll_host(std::optional<Clock::duration> timeout);
    void dispatch(const Ready& r);
    void on_input();
    void on_keys();
    void hung_up();
    void on_debugger_socket();
    void on_debugger_stop();
    void look();
    void wait_held();
    void after_wait();
    std::optional<End> after_run(const RunResult& r);
    std::optional<End> end_from_outside() const;
    Cycles limit() const;
    Doing doing() const;
    bool board_running() const { return running_; }
    End stand(End e);

    Board& board_;
    HostInput& input_;
    HostSignals signals_;
    GdbServer* gdb_;
    Config config_;
    State state_ = State::Running;
    bool running_ = false;  // inside board_.run()
    bool lingering_ = false;  // in linger(): the debugger's sockets are left alone

    // What came from outside, for the loop to act on once the board stopped.
    int signal_ = 0;
    bool quit_ = false, killed_ = false, stop_for_debugger_ = false;

    std::optional<Ready> stashed_;  // what a pacer's wait saw, for the next look
    Clock::time_point last_poll_{};
    bool peer_gone_ = false;  // a pseudo-terminal without its terminal program
    bool keys_gone_ = false;  // the keys' terminal hung up
    Clock::time_point next_peer_look_{};
    std::optional<Clock::time_point> start_at_;  // a peer came: the core starts then
    Progress* progress_ = nullptr;
};

}  // namespace sim
