// The gdb server's side of going back in time: reverse-step and
// reverse-continue (`bs`, `bc`; gdb's reverse-next, reverse-finish and the
// rest are made of them), a step or a continue while the board stands in its
// recorded past, and the monitor commands that show the history.
//
// A move back ends as a stop gdb knows: a step (T05), a breakpoint's address
// (swbreak), right after the instruction that touched a watched range
// (watch:ADDR; gdb then steps back over that instruction itself, so that it
// stops before the change with the old value back), or the start of the
// history (replaylog:begin: "No more reverse-execution history").  Going
// forward in the past replays the history; reaching the present, a continue
// goes on for real.
#include <charconv>

#include "sim/debug/gdb_server.hpp"
#include "sim/debug/gdb_packet.hpp"

namespace sim {

namespace {

using Moved = replay::History::Moved;

constexpr char kNotRecorded[] =
    "efr32sim: this run is not recorded (efr32sim --history 0), so the board cannot go back; a run under --gdb "
    "keeps its history unless told not to\n";

// The events of the timeline the page draws, at most this many of a kind:
// the latest.
constexpr std::size_t kTimelineEvents = 4096;

std::string kilobytes(std::size_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KB"; }

}  // namespace

void GdbServer::set_history(replay::History* history) {
    history_ = history;
    if (history_ == nullptr) return;
    // On the simulator's own terminal always; to gdb too while it waits for
    // the reply to a resume or a monitor command: in answer to an access it
    // would be taken for the answer.
    history_->set_say([this](const std::string& line) {
        if (attached() && console_open_) send_output("efr32sim: " + line + "\n");
        if (log_) log_(line);
    });
    // A long replay still hears the debugger's interrupt.
    history_->set_interrupted([this] { return attached() && watch_running(); });
}

void GdbServer::reverse(const std::string& p) {
    interrupt_ = false;
    if (p != "bs" && p != "bc") {
        send_packet("");
        return;
    }
    if (history_ == nullptr) {
        send_output(kNotRecorded);
        send_stop(Signal::Trap, "replaylog:begin;");
        return;
    }
    report_move(p == "bs" ? history_->step_back() : history_->continue_back());
}

std::optional<GdbServer::Request> GdbServer::resume_in_past(bool step) {
    const std::uint64_t from = board_.instructions();
    const Moved m = step ? history_->step_forward() : history_->continue_forward();
    if (m.kind != Moved::Kind::Present) {
        report_move(m);
        return std::nullopt;
    }
    // The history is done: on from the present, for real.
    if (!step) {
        running_ = true;
        return Request::Resume;
    }
    if (board_.instructions() > from) {
        report_move({Moved::Kind::Stepped, {}});
    } else {
        report(board_.step(), true);
    }
    return std::nullopt;
}

void GdbServer::report_move(const Moved& m) {
    interrupt_ = false;
    if (m.kind == Moved::Kind::Failed) {
        // Not a stop: gdb would take one for the step or the continue done.
        // An error reply is a stop gdb says it cannot explain, with these
        // words; History has said more on the simulator's terminal.  The
        // board is at the present, whose stop `?` goes on reporting.
        running_ = false;
        send_packet("E.efr32sim: going back in time went wrong, and the board is back at the present: " + m.note);
        return;
    }
    Signal signal = Signal::Trap;
    std::string reason;
    switch (m.kind) {
        case Moved::Kind::Stepped:
        case Moved::Kind::Present: break;
        case Moved::Kind::Breakpoint: reason = stop_reason(true); break;
        case Moved::Kind::Watchpoint: reason = stop_reason(false); break;
        case Moved::Kind::Begin: reason = "replaylog:begin;"; break;
        case Moved::Kind::Interrupted: signal = Signal::Interrupt; break;
        case Moved::Kind::Failed: break;  // answered above
    }
    send_stop(signal, reason);
}

// ---- the monitor's history commands ------------------------------------------------

std::string GdbServer::history_words() const {
    if (history_ == nullptr) return kNotRecorded;
    const Cycles now = board_.now();
    std::string s = "efr32sim: the history runs from cycle " + std::to_string(history_->start()) + " to cycle " +
                    std::to_string(history_->present()) + " (the present); the board is ";
    s += history_->in_past() ? "back at cycle " + std::to_string(now) : std::string("at the present");
    const std::size_t checkpoints = history_->checkpoints();
    s += "; " + std::to_string(checkpoints) + (checkpoints == 1 ? " checkpoint (" : " checkpoints (") +
         kilobytes(history_->bytes()) +
         ") and the log of what came from outside (" + kilobytes(history_->log_bytes()) +
         "): " + kilobytes(history_->bytes() + history_->log_bytes()) + " of " + kilobytes(history_->budget()) + "\n";
    return s;
}

// For the page: one line a fact, the bytes on the line and the stops with
// their cycles.
void GdbServer::monitor_timeline(std::string_view) {
    if (history_ == nullptr) {
        send_output("timeline recording=off\n");
        return;
    }
    std::string t = "timeline recording=on start=" + std::to_string(history_->start()) +
                    " present=" + std::to_string(history_->present()) + " now=" + std::to_string(board_.now()) + "\n";
    const auto& in = history_->deliveries();
    for (std::size_t i = in.size() > kTimelineEvents ? in.size() - kTimelineEvents : 0; i < in.size(); ++i)
        t += "in " + std::to_string(in[i].at) + " " + rsp::hex(&in[i].byte, 1) + "\n";
    const std::string& out = history_->output();
    const std::vector<Cycles>& when = history_->output_times();
    const auto* sent = reinterpret_cast<const std::uint8_t*>(out.data());
    for (std::size_t i = out.size() > kTimelineEvents ? out.size() - kTimelineEvents : 0; i < out.size(); ++i)
        t += "out " + std::to_string(when[i]) + " " + rsp::hex(sent + i, 1) + "\n";
    const std::vector<replay::History::Stop> stops = history_->stops();
    for (std::size_t i = stops.size() > kTimelineEvents ? stops.size() - kTimelineEvents : 0; i < stops.size(); ++i)
        t += "stop " + std::to_string(stops[i].at) + " " + to_string(stops[i].end) + "\n";
    send_output(t);
}

void GdbServer::monitor_history(std::string_view) { send_output(history_words()); }

void GdbServer::monitor_goto(std::string_view n) {
    if (history_ == nullptr) {
        send_output(kNotRecorded);
        return;
    }
    std::uint64_t cycle = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), cycle);
    if (ec != std::errc{} || end != n.data() + n.size() || n.empty()) {
        send_output("efr32sim: monitor goto takes a cycle of the history, a decimal number (not \"" + std::string(n) +
                    "\")\n");
        return;
    }
    const Moved m = history_->go_to(cycle);
    last_stop_ = stop_reply(Signal::Trap, m.kind == Moved::Kind::Begin ? "replaylog:begin;" : "");
    end_.reset();
    send_output(history_words());
    // gdb learns of a move only from a stop; a monitor command is none, so
    // its registers, its frames and its cache of the stack stay as they
    // were.  Both flushes are needed: the second for the callers in `bt`.
    send_output("efr32sim: gdb shows the board there after \"maintenance flush register-cache\" and "
                "\"maintenance flush dcache\" (tools/efr32sim.gdb does both after every monitor command)\n");
}

}  // namespace sim
