#include "sim/replay/replayer.hpp"

namespace sim::replay {

namespace {

// Replays leave checkpoints of their own in the last instructions before
// where they go, this far apart, for the next step back from there.
constexpr std::uint64_t kNearWindow = 1024, kNearSpacing = 64;

constexpr std::uint64_t kNoFloor = ~std::uint64_t{0};

std::string where(const Position& p) {
    return "cycle " + std::to_string(p.cycles) + " (" + std::to_string(p.count) + " instructions, pc " + hex(p.pc, 8) +
           ")";
}

}  // namespace

Outcome Replayer::run(const Checkpoint& from, const Goal& goal, std::optional<std::uint64_t> floor,
                      const Board::Transcript& whole) {
    goal_ = goal;
    floor_ = floor;
    last_hit_.reset();
    stopping_hit_.reset();
    diverged_.reset();
    goal_halt_ = false;
    goal_mark_.reset();
    last_near_ = 0;
    delivered_ = from.deliveries;
    paced_ = from.paces;
    from_pages_ = from.board.ram;
    const std::size_t entry = from.entry, next = from.next;
    const bool inside = from.inside;

    board_.restore(from.board, &whole);
    board_.core().replay_hits(this, floor.value_or(kNoFloor));
    board_.set_replaying(true);
    Outcome out = replay_entries(entry, next, inside);
    board_.core().replay_hits(nullptr, 0);
    board_.core().clear_stops();
    board_.set_replaying(false);
    board_.set_history_deadline(~Cycles{0});
    from_pages_.clear();
    return out;
}

Outcome Replayer::replay_entries(std::size_t entry, std::size_t next, bool inside) {
    std::size_t i = next;
    if (inside) {
        if (auto o = run_segment(entry, next, i)) return *o;
        if (goal_.kind == Goal::Kind::Stop && goal_.entry == entry) return {Outcome::Kind::Arrived, {}, {}};
    }
    while (i < log_.size()) {
        if (goal_.kind == Goal::Kind::Cycle && board_.now() >= goal_.cycles) return {Outcome::Kind::Arrived, {}, {}};
        const Entry& e = log_[i];
        if (e.op.kind == Operation::Kind::Run || e.op.kind == Operation::Kind::Step) {
            const std::size_t segment = i;
            if (auto o = run_segment(i, i + 1, i)) return *o;
            if (goal_.kind == Goal::Kind::Stop && goal_.entry == segment) return {Outcome::Kind::Arrived, {}, {}};
            continue;
        }
        perform(e.op);
        ++i;
    }
    if (diverged_) return {Outcome::Kind::Diverged, {}, *diverged_};
    return {Outcome::Kind::End, {}, {}};
}

// The run or step of entry `entry` again, from its operation `next_inside`
// on; `after` is then the entry that follows it.  Nothing when it ended as
// the log says.
std::optional<Outcome> Replayer::run_segment(std::size_t entry, std::size_t next_inside, std::size_t& after) {
    const Entry& e = log_[entry];
    std::size_t end = entry + 1;
    while (end < log_.size() && log_[end].inside) ++end;
    after = end;
    if (!e.end) return Outcome{Outcome::Kind::End, {}, {}};
    segment_ = Segment{entry, next_inside, end, false};
    board_.core().clear_stops();
    board_.set_history_deadline(0);
    const RunResult r = e.op.kind == Operation::Kind::Run ? board_.run(e.op.until, e.op.limit) : board_.step();
    board_.set_history_deadline(~Cycles{0});
    return classify(r, e);
}

std::optional<Outcome> Replayer::classify(const RunResult& r, const Entry& e) {
    if (diverged_) return Outcome{Outcome::Kind::Diverged, {}, *diverged_};
    if (goal_halt_) return Outcome{Outcome::Kind::Arrived, {}, {}};
    if (goal_mark_ && board_.core().stopped_before() == goal_mark_) return Outcome{Outcome::Kind::Arrived, {}, {}};
    if (stopping_hit_ && r.end == End::Breakpoint) return Outcome{Outcome::Kind::Hit, stopping_hit_, {}};
    const Position at = position_of(board_);
    if (at == e.end_at && r.end == e.end->end) return std::nullopt;
    if (r.end == End::Interrupted && !segment_.stop_asked) return Outcome{Outcome::Kind::Interrupted, {}, {}};
    return Outcome{Outcome::Kind::Diverged, {},
                   "the board stopped (" + std::string(to_string(r.end)) + ") at " + where(at) +
                       ", where the recording has it stop (" + to_string(e.end->end) + ") at " + where(e.end_at)};
}

void Replayer::perform(const Operation& op) {
    switch (op.kind) {
        case Operation::Kind::Input: board_.input(op.input); break;
        case Operation::Kind::TypeLive: board_.type_live(op.input.bytes); break;
        case Operation::Kind::Write: board_.write_memory(op.address, op.bytes.data(), op.bytes.size()); break;
        case Operation::Kind::Read: {
            std::vector<std::uint8_t> bytes(op.length);
            board_.read_memory(op.address, bytes.data(), bytes.size());
            break;
        }
        case Operation::Kind::Register: board_.set_reg(op.reg, op.value); break;
        case Operation::Kind::Register64: board_.set_reg64(op.reg, op.value64); break;
        case Operation::Kind::WarmReset: board_.warm_reset(); break;
        case Operation::Kind::PowerOn: board_.power_on(); break;
        case Operation::Kind::Settle: board_.settle(); break;
        case Operation::Kind::Call: board_.prepare_call(op.symbol, op.args); break;
        case Operation::Kind::Paint: board_.paint_stack(); break;
        case Operation::Kind::LiveInput: board_.set_live_input(op.live); break;
        case Operation::Kind::Run:
        case Operation::Kind::Step: break;  // replay_entries' own
    }
}

// ---- at each block boundary of a replayed run ---------------------------------------

bool Replayer::at_boundary(const CodeBlock* next) {
    const Position at{board_.now(), board_.instructions(), next != nullptr ? next->address : board_.pc()};
    // The debugger's interrupt, looked for now and then as a live run would.
    constexpr std::uint64_t kLookBoundaries = 1u << 14;
    if (interrupted_ && ++boundaries_ % kLookBoundaries == 0 && interrupted_()) board_.request_stop();
    if (goal_reached(at)) {
        halt_here(next);
        return true;
    }
    // What came from outside while the run went, where it came.
    while (segment_.next_inside < segment_.end_inside && !earlier(at, log_[segment_.next_inside].at)) {
        perform(log_[segment_.next_inside++].op);
    }
    if (next != nullptr) {
        toward_goal(at, *next);
        if (toward_end(at, *next)) return true;
        keep_near(at);
    } else {
        stop_from_outside(at);
    }
    return board_.core().restarting();
}

void Replayer::halt_here(const CodeBlock* next) {
    goal_halt_ = true;
    if (next != nullptr) {
        board_.core().halt_here(goal_.how, goal_.hit);
    } else {
        board_.request_stop();  // asleep: the sleep's own stop
    }
}

// A goal at a boundary, or passed: the board stops here.
bool Replayer::goal_reached(const Position& at) {
    switch (goal_.kind) {
        case Goal::Kind::After:
            if (at.count < goal_.count) return false;
            break;
        case Goal::Kind::Before:
            // Passed without the block that holds it being seen whole (one
            // that began in an IT block): as near as it gets.
            if (at.count <= goal_.count) return false;
            break;
        case Goal::Kind::Cycle:
            if (at.cycles < goal_.cycles) return false;
            break;
        case Goal::Kind::Stop:
        case Goal::Kind::End: return false;
    }
    return true;
}

// A goal inside the next block: a stop before its instruction.
void Replayer::toward_goal(const Position& at, const CodeBlock& next) {
    if (goal_.kind != Goal::Kind::Before && goal_.kind != Goal::Kind::After) return;
    if (goal_.count < at.count || goal_.count - at.count >= next.insns.size()) return;
    const Insn& in = next.insns[goal_.count - at.count];
    if (goal_.address && in.address != *goal_.address) return;
    if (arm(in.address, goal_.count, goal_.how, goal_.hit)) {
        goal_mark_ = std::pair{in.address, goal_.count};
    } else {
        halt_here(&next);
    }
}

// The run's own end as the log has it, where the board did not decide it
// alone: a stop from outside at this boundary, a breakpoint or watchpoint.
bool Replayer::toward_end(const Position& at, const CodeBlock& next) {
    const Entry& e = log_[segment_.entry];
    if (e.op.kind != Operation::Kind::Run) return false;
    const Position& end = e.end_at;
    switch (e.end->end) {
        case End::Interrupted: stop_from_outside(at); return false;
        case End::Breakpoint: {
            if (e.end_watch && at.count == end.count && next.address == end.pc) {
                // A watchpoint touched by the block before: it stopped before this one.
                board_.core().halt_here(Core::Halt::Watchpoint, e.end_watch);
                return true;
            }
            if (end.count < at.count || end.count - at.count >= next.insns.size()) return false;
            if (next.insns[end.count - at.count].address != end.pc) return false;
            arm(end.pc, end.count, e.end_watch ? Core::Halt::Watchpoint : Core::Halt::Breakpoint, e.end_watch);
            return false;
        }
        default: return false;
    }
}

// The stop from outside that ended the run, asked for again where it came
// (at a block boundary or asleep).
void Replayer::stop_from_outside(const Position& at) {
    const Entry& e = log_[segment_.entry];
    if (e.op.kind != Operation::Kind::Run || e.end->end != End::Interrupted) return;
    if (segment_.stop_asked || at != e.end_at) return;
    board_.request_stop();
    segment_.stop_asked = true;
}

bool Replayer::arm(std::uint32_t address, std::uint64_t count, Core::Halt how, std::optional<WatchHit> hit) {
    return board_.core().stop_before(address, count, how, hit);
}

void Replayer::keep_near(const Position& at) {
    if (goal_.kind != Goal::Kind::Before && goal_.kind != Goal::Kind::After) return;
    if (at.count + kNearWindow < goal_.count || at.count > goal_.count) return;
    if (last_near_ != 0 && at.count < last_near_ + kNearSpacing) return;
    if (!board_.can_checkpoint()) return;
    Checkpoint c{};
    c.board = board_.save(&from_pages_);
    c.entry = segment_.entry;
    c.next = segment_.next_inside;
    c.inside = true;
    c.deliveries = delivered_;
    c.paces = paced_;
    checkpoints_.add_near(std::move(c));
    last_near_ = at.count;
}

// ---- what the board tells while replaying ---------------------------------------------

void Replayer::delivered(std::uint8_t byte, Cycles at) {
    if (diverged_) return;
    if (delivered_ >= deliveries_.size() || deliveries_[delivered_].byte != byte || deliveries_[delivered_].at != at) {
        diverged_ = "the terminal's byte " + hex(byte, 2) + " reached the line at cycle " + std::to_string(at) +
                    ", not as recorded";
        return;
    }
    ++delivered_;
}

// A skip of idle time: where the wall clock ended it, if it ended it early.
Cycles Replayer::paced(Cycles wanted) {
    const Position at{board_.now(), board_.instructions(), 0};
    while (paced_ < paces_.size() && earlier(paces_[paced_].at, at)) ++paced_;
    // Neither names a PC (a Pace has none).
    if (paced_ < paces_.size() && paces_[paced_].at == at && paces_[paced_].wanted == wanted) {
        return paces_[paced_++].reached;
    }
    return wanted;
}

void Replayer::breakpoint_hit(std::uint32_t address, std::uint64_t count) {
    const Hit hit{address, count, std::nullopt};
    if (floor_ && count > *floor_) stopping_hit_ = hit;
    if (goal_.kind == Goal::Kind::After && count < goal_.count) last_hit_ = hit;
}

void Replayer::watch_hit(const WatchHit& watch, std::uint64_t count) {
    const Hit hit{watch.address, count, watch};
    if (floor_ && count > *floor_) stopping_hit_ = hit;
    if (goal_.kind == Goal::Kind::After && count <= goal_.count) last_hit_ = hit;
}

}  // namespace sim::replay
