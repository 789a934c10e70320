#include "sim/replay/history.hpp"

#include <time.h>

#include <algorithm>
#include <utility>

namespace sim::replay {

namespace {

// The host's work, as the thread's processor time: what a replay of the same
// stretch will take again, whatever the wall clock did meanwhile.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool is_run(const Operation& op) { return op.kind == Operation::Kind::Run || op.kind == Operation::Kind::Step; }

// What an entry of the log holds, its own buffers included.
std::size_t entry_bytes(const Entry& e) {
    return sizeof e + e.op.bytes.size() + e.op.input.bytes.size() + e.op.symbol.size() +
           e.op.args.size() * sizeof e.op.args[0] + (e.end ? e.end->message.size() : 0);
}

}  // namespace

// The first checkpoint goes in before recording starts, so checkpoints_.first() and last() have
// something to return from then on. Its log, delivery and pace indices stay at their defaults
// because nothing is recorded yet.
History::History(Board& board, Config config)
    : board_(board), config_(config), checkpoints_(config.budget),
      replayer_(board, log_, deliveries_, paces_, checkpoints_) {
    Checkpoint first{};
    first.board = board_.save();
    checkpoints_.add(std::move(first));
    board_.set_history(this);
    board_.set_history_deadline(board_.now() + config_.look_every);
    mark_ = cpu_seconds();
}

// The board must outlive its History, which is detached here. The largest cycle value as deadline
// means no further look at the work done comes due.
History::~History() {
    board_.set_history(nullptr);
    board_.set_history_deadline(~Cycles{0});
}

// ---- recording ---------------------------------------------------------------------

bool History::before(const Operation& op) {
    if (replaying_) return true;  // the replay's own
    if (present_) {
        const Past past = in_the_past(op);
        if (past != Past::AtPresent) return past == Past::Unrecorded;
    }
    Entry e{op, position_of(board_), open_run_.has_value(), std::nullopt, {}, std::nullopt};
    if (e.inside) e.at.pc = 0;  // inside a block hook this Unicorn's PC is stale
    if (!open_run_) bound_log(false);
    logged(entry_bytes(e));
    log_.push_back(std::move(e));
    if (is_run(op)) {
        open_run_ = log_.size() - 1;
        mark_ = cpu_seconds();  // the time between runs is the person's, not the board's
    }
    return true;
}

// An operation while the board stands in its past.  A change there (or a
// read with its side effects) is made on the board as it stands and never
// goes into the log: the log is the recorded history, and the next move
// restores a checkpoint and replays it as it was.
History::Past History::in_the_past(const Operation& op) {
    switch (op.kind) {
        case Operation::Kind::Read: return Past::Unrecorded;
        case Operation::Kind::Write:
        case Operation::Kind::Register:
        case Operation::Kind::Register64:
            if (!said_change_) {
                say("a change made in the recorded past lasts until the board moves: going on replays the "
                    "history as it was recorded");
                said_change_ = true;
            }
            return Past::Unrecorded;
        case Operation::Kind::Input:
        case Operation::Kind::TypeLive:
            typed_in_past_.push_back(op);
            if (!said_typing_) {
                say("the board is back in its recorded history; what the terminal sends waits until it is at the "
                    "present again");
                said_typing_ = true;
            }
            return Past::Undone;
        default:
            // A run, a reset and the like happen at the present.
            to_present();
            return Past::AtPresent;
    }
}

void History::after(const RunResult& result) {
    if (replaying_ || !open_run_) return;
    Entry& e = log_[*open_run_];
    e.end = result;
    e.end_at = position_of(board_);
    e.end_watch = board_.watch_hit();
    logged(e.end->message.size());
    open_run_.reset();
    account();
    if (checkpoint_due()) take_checkpoint(false);
    bound_log(false);
    if (!start_moved_.empty()) say(std::exchange(start_moved_, {}));
}

void History::delivered(std::uint8_t byte, Cycles at) {
    if (replaying_) {
        replayer_.delivered(byte, at);
    } else {
        deliveries_.push_back({byte, at});
        logged(sizeof(Delivery));
    }
}

Cycles History::paced(Cycles wanted, Cycles reached) {
    if (replaying_) return replayer_.paced(wanted);
    if (reached < wanted) {
        paces_.push_back({{board_.now(), board_.instructions(), 0}, wanted, reached});
        logged(sizeof(Pace));
    }
    return reached;
}

bool History::at_deadline(const CodeBlock* next) {
    if (replaying_) return replayer_.at_boundary(next);
    account();
    // Every run of the core comes through Board::run() or step(), so a run is
    // open here; a step is not checkpointed inside (can_checkpoint()).
    if (checkpoint_due() && board_.can_checkpoint()) take_checkpoint(true);
    bound_log(true);
    if (!start_moved_.empty()) say(std::exchange(start_moved_, {}));
    board_.set_history_deadline(board_.now() + config_.look_every);
    return false;
}

void History::logged(std::size_t bytes) {
    log_bytes_ += bytes;
    checkpoints_.set_reserved(log_bytes_);
}

// The log of what came from outside takes at most half of the budget.  Past
// that the history's start moves on, to the first checkpoint with at least
// half of the log before it (one taken here when there is none), and what
// came before it goes: the entries before its own, and those from inside
// its run done before it.  `inside`: at a block boundary of a run, where a
// checkpoint can be taken only when the board allows it; between runs it
// always can, and inside a run anywhere else it cannot.
void History::bound_log(bool inside) {
    if (log_bytes_ <= checkpoints_.budget() / 2 || present_ || replaying_) return;
    std::vector<std::size_t> upto(log_.size() + 1, 0);
    for (std::size_t i = 0; i < log_.size(); ++i) upto[i + 1] = upto[i] + entry_bytes(log_[i]);
    const auto log_before = [&](const Checkpoint& c) {
        const std::size_t done_inside = c.inside ? upto[c.next] - upto[c.entry + 1] : 0;
        return upto[c.entry] + done_inside + c.deliveries * sizeof(Delivery) + c.paces * sizeof(Pace);
    };
    if (!checkpoints_.start_at([&](const Checkpoint& c) { return log_before(c) >= log_bytes_ / 2; })) {
        if (inside ? !board_.can_checkpoint() : open_run_.has_value()) return;
        take_checkpoint(inside);
        const Checkpoint* now = &checkpoints_.last();
        if (!checkpoints_.start_at([&](const Checkpoint& c) { return &c == now; })) return;
    }
    const Checkpoint& origin = checkpoints_.first();
    const std::size_t freed = log_before(origin);
    // Kept: from the origin's own entry on, less its run's entries done before it.
    const std::size_t own = origin.entry, done_from = origin.inside ? own + 1 : own, done_to = origin.next;
    const auto moved = [&](std::size_t i) { return i < done_from ? i - own : i - own - (done_to - done_from); };
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(done_from), log_.begin() + static_cast<std::ptrdiff_t>(done_to));
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(own));
    const std::size_t bytes_in = origin.deliveries, skips = origin.paces;
    deliveries_.erase(deliveries_.begin(), deliveries_.begin() + static_cast<std::ptrdiff_t>(bytes_in));
    paces_.erase(paces_.begin(), paces_.begin() + static_cast<std::ptrdiff_t>(skips));
    if (open_run_) open_run_ = moved(*open_run_);
    checkpoints_.rebase(moved, bytes_in, skips);
    log_bytes_ -= std::min(log_bytes_, freed);
    checkpoints_.set_reserved(log_bytes_);
    start_moved_ = "the log of what came from the debugger and the terminal took half of the history's " +
                   std::to_string(checkpoints_.budget() >> 20) + " MB (--history): the history now starts at cycle " +
                   std::to_string(start()) + ", and what came before is no longer kept";
}

// Adds the processor time since mark_ to work_. Whoever resumes live running must set mark_ afresh
// first, or time spent between runs or on a replay would count as the board's work.
void History::account() {
    const double t = cpu_seconds();
    work_ += t - mark_;
    mark_ = t;
}

// The host's work since the last checkpoint is enough for another.
bool History::checkpoint_due() const { return work_ - checkpoints_.last().work >= config_.work_between; }

void History::take_checkpoint(bool inside) {
    Checkpoint c{};
    c.board = board_.save(&checkpoints_.last().board.ram);
    // Says where replay picks up. If run 7 is open and a write inside it is entry 8, entry is 7
    // and next is 9: run 7 is resumed and its inside operations go on from 9. Between runs both
    // are the index of the entry still to come.
    c.entry = inside ? *open_run_ : log_.size();
    c.next = log_.size();
    c.inside = inside;
    c.deliveries = deliveries_.size();
    c.paces = paces_.size();
    c.work = work_;
    checkpoints_.add(std::move(c));
}

// ---- moving through the history ----------------------------------------------------

void History::leave_present() {
    // A move from one past point to another must keep the present saved first; saving again would
    // put a past state in its place.
    if (present_) return;
    present_ = Present{board_.save(&checkpoints_.last().board.ram), board_.transcript()};
    said_typing_ = said_change_ = false;
}

void History::to_present() {
    if (!present_) return;
    board_.restore(present_->board);
    board_.restore_transcript(std::move(present_->transcript));
    // Cleared before the held input is handed on: while present_ is set, in_the_past() would only
    // queue that input again.
    present_.reset();
    // A replay leaves the deadline at its maximum, so without this the resumed board would take no
    // more checkpoints during a run.
    board_.set_history_deadline(board_.now() + config_.look_every);
    mark_ = cpu_seconds();
    std::vector<Operation> typed;
    typed.swap(typed_in_past_);
    for (Operation& op : typed) {
        if (op.kind == Operation::Kind::TypeLive) {
            board_.type_live(op.input.bytes);
        } else {
            board_.input(std::move(op.input));
        }
    }
}

Cycles History::present() const { return present_ ? present_->board.core.cycles : board_.now(); }

const std::string& History::output() const { return present_ ? present_->transcript.output : board_.output(); }

const std::vector<Cycles>& History::output_times() const {
    return present_ ? present_->transcript.output_times : board_.output_times();
}

// Entries without an end, such as writes or a run still under way, are left out. go_to_stop()
// skips the same ones, so an index into this list fits there.
std::vector<History::Stop> History::stops() const {
    std::vector<Stop> s;
    for (const Entry& e : log_)
        if (e.end) s.push_back({e.end_at.cycles, e.end->end});
    return s;
}

History::Moved History::go_to_start() {
    leave_present();
    board_.restore(checkpoints_.first().board, &present_->transcript);
    return {Moved::Kind::Begin, {}};
}

History::Moved History::step_back() {
    const std::uint64_t here = board_.instructions();
    // Keeps here - 1 from wrapping round to a huge count.
    if (here == 0) return go_to_start();
    return go_to_count(here - 1);
}

History::Moved History::continue_back() {
    const Position here = position_of(board_);
    const std::uint64_t first = checkpoints_.first().at().count;
    if (here.count <= first) return go_to_start();
    leave_present();
    // Stretch by stretch, from the latest checkpoint back, the last hit of
    // each; the first stretch that has one has the hit wanted.
    std::uint64_t limit = here.count;
    for (;;) {
        // With limit 5000 and checkpoints at 1000 and 3000, the first pass replays 3000 to 5000;
        // if that has no hit, limit becomes 3000 and the next pass replays 1000 to 3000.
        const Checkpoint& from = checkpoints_.latest([&](const Checkpoint& c) { return c.at().count < limit; });
        const std::uint64_t from_count = from.at().count;
        Goal scan;
        scan.kind = Goal::Kind::After;
        scan.count = limit;
        const Outcome o = replay(from, scan, std::nullopt);
        if (o.kind == Outcome::Kind::Interrupted) return {Moved::Kind::Interrupted, {}};
        if (o.kind == Outcome::Kind::Diverged) return failed(o.why);
        // The scan ran past the hit to its limit, so a second replay is needed to bring the board
        // to the hit itself.
        if (const std::optional<Hit> hit = replayer_.last_hit()) {
            Goal g;
            g.count = hit->count;
            g.hit = hit->watch;
            if (hit->watch) {
                g.kind = Goal::Kind::After;
                g.how = Core::Halt::Watchpoint;
                // The checkpoint must lie strictly before the count, so that the instruction that
                // touched the range is run again. For a breakpoint an equal count will do, as the
                // board stops before the instruction.
                return move(g, std::nullopt, [&](const Checkpoint& c) { return c.at().count < g.count; });
            }
            g.kind = Goal::Kind::Before;
            g.address = hit->address;
            g.how = Core::Halt::Breakpoint;
            return move(g, std::nullopt, [&](const Checkpoint& c) { return c.at().count <= g.count; });
        }
        if (from_count <= first || limit == from_count) return go_to_start();
        limit = from_count;
    }
}

History::Moved History::step_forward() {
    if (!present_) return {Moved::Kind::Present, {}};
    const Position here = position_of(board_);
    Goal g;
    g.kind = Goal::Kind::Before;
    g.count = here.count + 1;
    return move(g, std::nullopt, [&](const Checkpoint& c) { return c.at().count <= here.count; });
}

History::Moved History::continue_forward() {
    if (!present_) return {Moved::Kind::Present, {}};
    const Position here = position_of(board_);
    Goal g;
    g.kind = Goal::Kind::End;
    // The current count is the floor: only hits beyond it stop the replay, so the breakpoint the
    // board stands on does not stop it again.
    return move(g, here.count, [&](const Checkpoint& c) { return c.at().count <= here.count; });
}

History::Moved History::go_to(Cycles cycle) {
    if (cycle >= present()) {
        to_present();
        return {Moved::Kind::Present, {}};
    }
    if (cycle <= start()) return go_to_start();
    leave_present();
    Goal g;
    g.kind = Goal::Kind::Cycle;
    g.cycles = cycle;
    // Strictly earlier, because several points can share a cycle and the first of them is wanted.
    return move(g, std::nullopt, [&](const Checkpoint& c) { return c.at().cycles < cycle; });
}

History::Moved History::go_to_stop(std::size_t index) {
    std::size_t entry = 0;
    for (std::size_t seen = 0; entry < log_.size(); ++entry) {
        if (!log_[entry].end) continue;
        if (seen++ == index) break;
    }
    if (entry >= log_.size()) return {Moved::Kind::Failed, "no such stop"};
    leave_present();
    Goal g;
    g.kind = Goal::Kind::Stop;
    g.entry = entry;
    // A checkpoint inside the run carries the run's own index and still lies before its end; one
    // taken after it has a higher index.
    return move(g, std::nullopt, [&](const Checkpoint& c) { return c.entry < entry || (c.entry == entry && c.inside); });
}

History::Moved History::go_to_count(std::uint64_t count) {
    if (count < checkpoints_.first().at().count) return go_to_start();
    leave_present();
    Goal g;
    g.kind = Goal::Kind::Before;
    g.count = count;
    return move(g, std::nullopt, [&](const Checkpoint& c) { return c.at().count <= count; });
}

// Replays from the latest checkpoint that before accepts. Without a floor, hits on the way do not
// stop the replay. Running out of log means the present is reached, so the saved board is put
// back.
History::Moved History::move(const Goal& goal, std::optional<std::uint64_t> floor,
                             const std::function<bool(const Checkpoint&)>& before) {
    const Outcome o = replay(checkpoints_.latest(before), goal, floor);
    switch (o.kind) {
        case Outcome::Kind::Arrived:
            if (goal.how == Core::Halt::Breakpoint) return {Moved::Kind::Breakpoint, {}};
            if (goal.how == Core::Halt::Watchpoint) return {Moved::Kind::Watchpoint, {}};
            return {Moved::Kind::Stepped, {}};
        case Outcome::Kind::Hit:
            if (o.hit->watch) return {Moved::Kind::Watchpoint, {}};
            return {Moved::Kind::Breakpoint, {}};
        case Outcome::Kind::End: to_present(); return {Moved::Kind::Present, {}};
        case Outcome::Kind::Interrupted: return {Moved::Kind::Interrupted, {}};
        case Outcome::Kind::Diverged: return failed(o.why);
    }
    return failed("?");
}

Outcome History::replay(const Checkpoint& from, const Goal& goal, std::optional<std::uint64_t> floor) {
    replaying_ = true;
    Outcome o = replayer_.run(from, goal, floor, present_->transcript);
    replaying_ = false;
    // What the firmware sent on the way must be what it sent the first time.
    if (o.kind != Outcome::Kind::Diverged) {
        const std::string& was = present_->transcript.output;
        const std::vector<Cycles>& when = present_->transcript.output_times;
        const std::string& now = board_.output();
        // The replayed output has to be a prefix of the recorded one, with the same cycles: after
        // "hello", "hel" passes and "hex" does not. The size test comes first and keeps the
        // comparison of times within the recorded list.
        if (now.size() > was.size() || was.compare(0, now.size(), now) != 0 ||
            !std::equal(board_.output_times().begin(), board_.output_times().end(), when.begin())) {
            o = {Outcome::Kind::Diverged, {}, "the firmware's output came out differently than recorded"};
        }
    }
    return o;
}

// A diverged board matches no point of the history, so it is replaced by the saved present.
History::Moved History::failed(const std::string& why) {
    say("going back in time went wrong: " + why + "; the board is back at the present");
    to_present();
    return {Moved::Kind::Failed, why};
}

void History::say(const std::string& line) {
    if (say_) say_(line);
}

}  // namespace sim::replay
