#include "sim/board/input_queue.hpp"

#include <algorithm>

namespace sim {

HeldInput::Block& HeldInput::last_to_change() {
    std::shared_ptr<Block>& last = blocks_.back();
    if (last.use_count() > 1) last = std::make_shared<Block>(*last);
    return *last;
}

void HeldInput::push_back(InputChunk chunk) {
    if (blocks_.empty() || blocks_.back()->size() == kBlock) {
        blocks_.push_back(std::make_shared<Block>());
        blocks_.back()->reserve(kBlock);
    }
    last_to_change().push_back(std::move(chunk));
    ++size_;
}

void HeldInput::pop_front() {
    --size_;
    // A block stays as it is until it is dropped whole: copies may share it.
    if (++first_ == blocks_.front()->size()) {
        blocks_.pop_front();
        first_ = 0;
    }
}

void HeldInput::append_to_back(const std::string& bytes) { last_to_change().back().bytes += bytes; }

std::size_t HeldInput::own_bytes() const {
    std::size_t n = blocks_.size() * sizeof(std::shared_ptr<Block>);
    if (!blocks_.empty()) n += blocks_.back()->capacity() * sizeof(InputChunk);
    return n;
}

bool InputQueue::type_live(const std::string& bytes) {
    HeldInput& held = st_.held;
    if (!held.empty() && held.back().when == InputChunk::When::WhenWaiting && !held.back().burst) {
        held.append_to_back(bytes);
        return true;
    }
    held.push_back({InputChunk::When::WhenWaiting, 0, false, bytes});
    return false;
}

void InputQueue::deliver_front(Cycles at, const Deliver& deliver) {
    InputChunk chunk = st_.held.front();  // a copy: checkpoints may share the chunk
    st_.held.pop_front();
    deliver(std::move(chunk), at);
    st_.last_queued = at;
}

void InputQueue::release(Cycles now, const Deliver& deliver) {
    while (!st_.held.empty()) {
        const InputChunk& c = st_.held.front();
        if (c.when == InputChunk::When::WhenWaiting) return;
        const Cycles at = c.when == InputChunk::When::Now ? now : *due();
        if (at > now) return;
        deliver_front(std::max(at, now), deliver);
    }
}

void InputQueue::release_waiting(Cycles now, const Deliver& deliver) {
    if (!waiting_held()) return;
    deliver_front(now, deliver);
    release(now, deliver);
}

}  // namespace sim
