#include "sim/debug/progress.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

enum class Sent { Whole, Dropped, Gone };

// One short line, written whole or not at all, never waiting: a pipe or a
// socket with no room for it now drops it.  A reader that has closed its end
// raises SIGPIPE, which must not end the simulator: held back for the write,
// and taken off again if it came.
Sent send_line(int fd, const std::string& line) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) return errno == EINTR ? Sent::Dropped : Sent::Gone;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Sent::Gone;
    if ((p.revents & POLLOUT) == 0) return Sent::Dropped;
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const ssize_t w = ::write(fd, line.data(), line.size());
    const int error = errno;
    if (w < 0 && error == EPIPE) {
        const timespec none{};
        while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (w == static_cast<ssize_t>(line.size())) return Sent::Whole;
    if (w < 0 && (error == EAGAIN || error == EINTR)) return Sent::Dropped;
    return Sent::Gone;
}

}  // namespace

Progress::Progress(int fd, std::function<Cycles()> cycles, std::function<void(const std::string&)> warn)
    : fd_(fd), cycles_(std::move(cycles)), warn_(std::move(warn)) {}

std::optional<Progress::Clock::time_point> Progress::due() const {
    if (gone_) return std::nullopt;
    return last_at_ ? *last_at_ + kEvery : Clock::time_point{};
}

void Progress::running(Clock::time_point now) {
    if (gone_ || (last_at_ && now - *last_at_ < kEvery)) return;
    last_at_ = now;
    write(true);
}

void Progress::stopped() {
    if (gone_) return;
    const Cycles c = cycles_();
    if (last_ && *last_ == std::pair{c, false}) return;
    last_at_ = Clock::now();
    write(false);
}

void Progress::write(bool running) {
    const Cycles c = cycles_();
    const std::string line =
        "progress cycles=" + std::to_string(c) + " state=" + (running ? "running" : "stopped") + "\n";
    switch (send_line(fd_, line)) {
        case Sent::Whole: last_ = {c, running}; break;
        case Sent::Dropped: last_.reset(); break;
        case Sent::Gone:
            gone_ = true;
            if (warn_) warn_("--progress-fd " + std::to_string(fd_) + ": its reader has gone; no more progress lines");
            break;
    }
}

}  // namespace sim
