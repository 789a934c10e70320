// The input the board holds back until its time comes: chunks queued at
// once, after a delay, or when the firmware next waits for a byte, let go
// to the terminal in order; and whether more may come (live input).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/types.hpp"

namespace sim {

// The input the board holds back until its time comes, oldest first.  It is
// part of every checkpoint, and a script may hold tens of thousands of
// chunks, so a copy shares them: they are kept in blocks, and a block a copy
// shares is copied before it changes.  A checkpoint costs a pointer per
// block, not a copy of every chunk.
class HeldInput {
  public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const InputChunk& front() const { return (*blocks_.front())[first_]; }
    const InputChunk& back() const { return blocks_.back()->back(); }
    void push_back(InputChunk chunk);
    void pop_front();
    // More bytes for the last chunk.
    void append_to_back(const std::string& bytes);
    // What a copy holds that no other need hold: a pointer per block, and
    // the chunks of the last one, which the board copies, bytes and all,
    // when it adds to it (counted without their bytes, shared until then).
    std::size_t own_bytes() const;

  private:
    static constexpr std::size_t kBlock = 256;
    using Block = std::vector<InputChunk>;
    Block& last_to_change();

    std::deque<std::shared_ptr<Block>> blocks_;
    std::size_t first_ = 0;  // the front's place in the first block
    std::size_t size_ = 0;
};

class InputQueue {
  public:
    // Hands a chunk whose time has come to the terminal, at `at`.
    using Deliver = std::function<void(InputChunk chunk, Cycles at)>;

    void hold(InputChunk chunk) { st_.held.push_back(std::move(chunk)); }
    // Bytes a live terminal sent: behind bytes typed earlier that still
    // wait, as one stream (a terminal sends what was typed ahead back to
    // back), or a chunk of their own for when the firmware next waits.
    // True when they joined bytes held already.
    bool type_live(const std::string& bytes);
    // Lets go the chunks whose time has come by `now`, oldest first; a
    // chunk that waits for the firmware stops it.
    void release(Cycles now, const Deliver& deliver);
    // The chunk that waits for the firmware, and those due behind it.
    void release_waiting(Cycles now, const Deliver& deliver);
    // When the first held chunk is due, if it waits for a delay (asked at
    // every block boundary).
    std::optional<Cycles> due() const {
        if (st_.held.empty() || st_.held.front().when != InputChunk::When::AfterDelay) return std::nullopt;
        return st_.last_queued + st_.held.front().delay;
    }
    // Whether the first held chunk waits for the firmware.
    bool waiting_held() const {
        return !st_.held.empty() && st_.held.front().when == InputChunk::When::WhenWaiting;
    }
    bool empty() const { return st_.held.empty(); }

    bool live() const { return st_.live; }
    void set_live(bool live) { st_.live = live; }

    // What a checkpoint copies whole.
    struct State {
        HeldInput held;          // input not yet queued on the line
        Cycles last_queued = 0;  // when the last chunk went to the terminal
        bool live = false;
    };
    const State& state() const { return st_; }
    void restore(const State& s) { st_ = s; }

  private:
    void deliver_front(Cycles at, const Deliver& deliver);

    State st_;
};

}  // namespace sim
