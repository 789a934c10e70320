#include "sim/debug/host_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace sim {

namespace {

bool readable(const pollfd& p) { return p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Whether the peer of a pseudo-terminal's master is there: Linux flags the
// master with POLLHUP while no one has the other side open.
bool peer_present(int master) {
    pollfd p{master, POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

}  // namespace

HostLoop::HostLoop(Board& board, HostInput& input, HostSignals signals, GdbServer* gdb, Config config)
    : board_(board), input_(input), signals_(std::move(signals)), gdb_(gdb), config_(config) {
    switch (config_.hold) {
        case Hold::None: state_ = State::Running; break;
        case Hold::ForTerminal:
            state_ = State::HeldForTerminal;
            peer_gone_ = true;
            break;
        case Hold::ForDebugger: state_ = State::WaitingForDebugger; break;
    }
    board_.set_periodic([this] { look(); }, Board::kLookEvery);
    if (gdb_ != nullptr) gdb_->watch_signals(signals_.fd);
}

HostLoop::~HostLoop() { board_.set_periodic({}); }

// ---- watching -------------------------------------------------------------------------

HostLoop::Ready HostLoop::poll_host(std::optional<Clock::duration> timeout) {
    const bool watch_input = input_.fd >= 0 && !input_.ended && !peer_gone_;
    const bool debugger = gdb_ != nullptr && !lingering_;
    const bool attached = debugger && gdb_->attached();
    pollfd fds[5] = {
        {signals_.fd, POLLIN, 0},
        {watch_input ? input_.fd : -1, POLLIN, 0},
        {debugger ? gdb_->listen_fd() : -1, POLLIN, 0},
        {attached ? gdb_->conn_fd() : -1, POLLIN, 0},
        {keys_gone_ ? -1 : input_.keys_fd, POLLIN, 0},
    };
    timespec ts{};
    if (timeout) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*timeout, Clock::duration::zero()));
        ts.tv_sec = static_cast<std::time_t>(ns.count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    }
    const int n = ::ppoll(fds, 5, timeout ? &ts : nullptr, nullptr);
    last_poll_ = Clock::now();
    Ready r;
    if (n <= 0) return r;  // nothing, or a signal: its byte is in the pipe for the next poll
    r.signal = readable(fds[0]);
    // A pseudo-terminal without a peer hangs up and has nothing to read.
    if (input_.peer_may_leave && (fds[1].revents & POLLHUP) != 0 && (fds[1].revents & POLLIN) == 0) {
        r.hangup = true;
    } else {
        r.input = readable(fds[1]);
    }
    r.listen = readable(fds[2]);
    r.conn = readable(fds[3]);
    r.keys = readable(fds[4]);
    return r;
}

// What came, taken in; acting on it is left to the loop once the board has
// stopped.  The debugger's connection goes before its listener: a debugger
// that went and came back at once is then taken, not turned away.
void HostLoop::dispatch(const Ready& r) {
    if (r.signal) {
        char buf[16];
        while (::read(signals_.fd, buf, sizeof buf) > 0) {
        }
        if (signals_.pending && signal_ == 0) signal_ = signals_.pending();
    }
    if (r.conn) on_debugger_socket();
    if (r.listen && gdb_ != nullptr) {
        // SIGTRAP for a core that has not run yet, SIGINT for one stopped now.
        const bool held = state_ == State::WaitingForDebugger || state_ == State::HeldForTerminal;
        if (gdb_->take_connection(held ? GdbServer::Signal::Trap : GdbServer::Signal::Interrupt)) state_ = State::HeldByDebugger;
    }
    if (r.input) on_input();
    if (r.keys) on_keys();
    if (r.hangup) {
        peer_gone_ = true;
        next_peer_look_ = Clock::now() + kPeerLook;
    }
}

void HostLoop::on_input() {
    if (lingering_) {
        // The board has ended: nothing is typed any more.
        char buf[256];
        [[maybe_unused]] const ssize_t got = ::read(input_.fd, buf, sizeof buf);
        return;
    }
    switch (input_.read()) {
        case HostInput::Event::Typed:
            if (state_ == State::WaitingForInput) state_ = State::Running;
            break;
        case HostInput::Event::Ended:
            input_.ended = true;
            // From now on a firmware waiting with nothing queued has seen the
            // end of its input.
            board_.set_live_input(false);
            if (state_ == State::WaitingForInput) state_ = State::Running;
            break;
        case HostInput::Event::Quit: quit_ = true; break;
        case HostInput::Event::HungUp:
            input_.ended = true;
            hung_up();
            break;
        case HostInput::Event::Nothing: break;
    }
}

void HostLoop::on_keys() {
    switch (input_.read_keys()) {
        case HostInput::Event::Quit: quit_ = true; break;
        case HostInput::Event::HungUp:
            keys_gone_ = true;
            hung_up();
            break;
        default: break;
    }
}

// The terminal's SIGHUP follows its hang-up, and may come after the board has
// gone on without the terminal: the hang-up is taken for it, the firmware's
// state as it was.
void HostLoop::hung_up() {
    if (signal_ == 0) signal_ = SIGHUP;
}

void HostLoop::on_debugger_socket() {
    if (gdb_ == nullptr || !gdb_->attached()) return;
    if (state_ == State::HeldByDebugger) {
        // Attached during this run: its packets wait until the board stopped.
        if (board_running()) return;
        switch (gdb_->serve()) {
            case GdbServer::Request::Resume:
                state_ = State::Running;
                // An interrupt may have come with the `c`, already read.
                if (gdb_->watch_running()) on_debugger_stop();
                break;
            case GdbServer::Request::Detach: state_ = State::Running; break;
            case GdbServer::Request::Kill: killed_ = true; break;
            case GdbServer::Request::None: break;
        }
        return;
    }
    if (gdb_->watch_running()) {
        if (board_running()) {
            stop_for_debugger_ = true;  // taken once the board has stopped
        } else {
            on_debugger_stop();
        }
    }
}

// The debugger interrupted the core it let run, or went away.
void HostLoop::on_debugger_stop() {
    stop_for_debugger_ = false;
    if (gdb_->stopped_for_debugger() == GdbServer::Request::None) state_ = State::HeldByDebugger;
}

// The board's periodic look, while it runs.  Not during a debugger's step:
// that comes from serve(), which answers the debugger's packets one by one,
// and one instruction is soon done.
void HostLoop::look() {
    if (!running_) return;
    Ready r;
    if (stashed_) {
        r = *stashed_;
        stashed_.reset();
    } else {
        if (Clock::now() - last_poll_ < kPollEvery) return;
        r = poll_host(Clock::duration::zero());
    }
    if (progress_ != nullptr) progress_->running(last_poll_);
    if (r.any()) dispatch(r);
    after_wait();
    if (signal_ != 0 || quit_ || killed_ || stop_for_debugger_ || state_ != State::Running) board_.request_stop();
}

bool HostLoop::wait_until(Clock::time_point t) {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= t) return true;
        Clock::duration timeout = t - now;
        if (peer_gone_) timeout = std::clamp<Clock::duration>(next_peer_look_ - now, Clock::duration::zero(), timeout);
        // A long wait over idle time tells its progress on the way.
        const auto line_due = progress_ != nullptr ? progress_->due() : std::nullopt;
        if (line_due) timeout = std::clamp<Clock::duration>(*line_due - now, Clock::duration::zero(), timeout);
        const Ready r = poll_host(timeout);
        if (r.any()) {
            stashed_ = r;
            return false;
        }
        if (progress_ != nullptr) progress_->running(last_poll_);
        after_wait();
    }
}

// Held or waiting: nothing happens until the host does something.
void HostLoop::wait_held() {
    std::optional<Clock::duration> timeout;
    const Clock::time_point now = Clock::now();
    if (peer_gone_) timeout = std::max<Clock::duration>(next_peer_look_ - now, Clock::duration::zero());
    if (start_at_) timeout = std::max<Clock::duration>(*start_at_ - now, Clock::duration::zero());
    const Ready r = poll_host(timeout);
    if (r.any()) dispatch(r);
    after_wait();
}

void HostLoop::linger() {
    lingering_ = true;
    while (signal_ == 0 && !quit_) wait_held();
}

// The pseudo-terminal's peer, looked for again now and then; the core held
// for it starts a moment after it came.
void HostLoop::after_wait() {
    const Clock::time_point now = Clock::now();
    if (peer_gone_ && now >= next_peer_look_) {
        next_peer_look_ = now + kPeerLook;
        if (input_.fd >= 0 && peer_present(input_.fd)) {
            peer_gone_ = false;
            if (state_ == State::HeldForTerminal) start_at_ = now + kPeerSettle;
        }
    }
    if (start_at_ && now >= *start_at_) {
        start_at_.reset();
        if (state_ == State::HeldForTerminal) state_ = State::Running;
    }
}

// ---- running --------------------------------------------------------------------------

HostLoop::Doing HostLoop::doing() const {
    switch (state_) {
        case State::Running: return board_.asleep() ? Doing::Asleep : Doing::Running;
        case State::WaitingForInput: return Doing::WaitingForInput;
        case State::HeldForTerminal: return Doing::HeldForTerminal;
        case State::WaitingForDebugger: return Doing::WaitingForDebugger;
        case State::HeldByDebugger: return Doing::HeldByDebugger;
    }
    return Doing::Running;
}

std::optional<HostLoop::End> HostLoop::end_from_outside() const {
    End e;
    e.result = {sim::End::Interrupted, {}, board_.now(), board_.pc()};
    e.doing = doing();
    if (killed_) {
        e.how = End::How::Killed;
    } else if (quit_) {
        e.how = End::How::Quit;
    } else if (signal_ != 0) {
        e.how = End::How::Signal;
        e.signal = signal_;
    } else {
        return std::nullopt;
    }
    return e;
}

HostLoop::End HostLoop::run() {
    for (;;) {
        if (auto e = end_from_outside()) return stand(*e);
        if (state_ != State::Running) {
            // Held or waiting, and after each of a debugger's requests meanwhile.
            if (progress_ != nullptr) progress_->stopped();
            // What the debugger sent while the core ran is answered once it
            // is held; the socket may have nothing more to say.
            if (state_ == State::HeldByDebugger && gdb_ != nullptr && gdb_->has_packet()) {
                on_debugger_socket();
            } else {
                wait_held();
            }
            continue;
        }
        running_ = true;
        const RunResult r = board_.run(config_.until, limit());
        running_ = false;
        if (auto e = after_run(r)) return stand(*e);
    }
}

// The end of the loop's run, told to --progress-fd's reader too.
HostLoop::End HostLoop::stand(End e) {
    if (progress_ != nullptr) progress_->stopped();
    return e;
}

// The cycle the board may not pass in this run: the --until cycles, or the
// budget from the last reset on, whether the command line or the debugger
// did it.
Cycles HostLoop::limit() const {
    if (config_.until == Board::Until::Cycles) return config_.until_cycles;
    const Cycles last = ~Cycles{0};
    if (!config_.budget) return last;
    const Cycles from = board_.reset_at();
    return *config_.budget > last - from ? last : from + *config_.budget;
}

// What the board's stop means for the loop; an end of the run, or nothing
// when the loop goes on.
std::optional<HostLoop::End> HostLoop::after_run(const RunResult& r) {
    if (r.end == sim::End::Interrupted) {
        // Stopped for something from outside, now taken.
        if (stop_for_debugger_) on_debugger_stop();
        return std::nullopt;
    }
    const bool debugger = gdb_ != nullptr && gdb_->attached();
    // --until input ends the run here; the options refuse it with --gdb.
    if (r.end == sim::End::InputWanted && config_.until != Board::Until::Input) {
        if (state_ == State::Running) state_ = State::WaitingForInput;
        return std::nullopt;
    }
    if (debugger) {
        // The firmware cannot go on by itself: a stop that gdb reports.
        if (gdb_->running()) gdb_->report(r, config_.budget);
        state_ = State::HeldByDebugger;
        return std::nullopt;
    }
    return End{End::How::Ended, r, 0, Doing::Running};
}

}  // namespace sim
