#include "sim/cli/host_terminal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

constexpr unsigned char kQuitKey = 0x1D;  // Ctrl-]

struct RawTerminal {
    termios saved{};
    int fd = -1;
    bool active = false;
    bool output_raw = false;  // the terminal does not map NL to CR-NL
};
RawTerminal g_raw;

// Whether the firmware's output on standard output ends inside a line.
bool g_line_open = false;
std::optional<std::string> g_stdout_error;

// Standard output and standard error go to the same terminal, pipe or file.
bool same_destination() {
    struct stat out {}, err {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino && out.st_rdev == err.st_rdev;
}

volatile sig_atomic_t g_stop_signal = 0;
int g_signal_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
    if (g_stop_signal != 0) {
        // The first one was not acted on: end now.
        restore_terminal();  // tcsetattr is async-signal-safe
        _exit(128 + sig);
    }
    g_stop_signal = sig;
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t w = ::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

void on_fatal_signal(int sig) {
    restore_terminal();  // tcsetattr is async-signal-safe
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void restore_terminal() {
    if (g_raw.active) tcsetattr(g_raw.fd, TCSANOW, &g_raw.saved);
    g_raw.active = false;
}

namespace {

// Raw input, with Ctrl-C kept for SIGINT; with `raw_output` the firmware's
// bytes are written as they are (no NL to CR-NL).
bool set_raw(int fd, bool raw_output) {
    if (g_raw.active || tcgetattr(fd, &g_raw.saved) != 0) return false;
    termios raw = g_raw.saved;
    cfmakeraw(&raw);
    raw.c_oflag = g_raw.saved.c_oflag;
    if (raw_output) raw.c_oflag = (raw.c_oflag | OPOST) & ~static_cast<tcflag_t>(ONLCR);
    // Ctrl-C ends the simulator, as it ends any program; the other keys that
    // raise signals are bytes for the firmware.
    raw.c_lflag |= ISIG;
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return false;
    g_raw.fd = fd;
    g_raw.active = true;
    g_raw.output_raw = raw_output;
    std::atexit(restore_terminal);
    std::signal(SIGQUIT, on_fatal_signal);
    return true;
}

// A terminal that went away: read() gives 0 in raw mode (there is no
// end-of-file key then) or EIO.
bool hung_up(ssize_t got) { return g_raw.active && (got == 0 || (got < 0 && errno == EIO)); }

}  // namespace

void enter_raw_mode(int fd) { set_raw(fd, true); }

bool enter_key_mode(int fd) {
    // A simulator in the background leaves the terminal to the shell's job.
    if (!isatty(fd) || tcgetpgrp(fd) != getpgrp()) return false;
    return set_raw(fd, false);
}

// In raw mode a line needs its own CR.
void say(const std::string& line) {
    const char* end = g_raw.active && g_raw.output_raw ? "\r\n" : "\n";
    std::string s;
    if (g_line_open) {
        static const bool shared = same_destination();
        if (shared) s = end;
        g_line_open = false;
    }
    s += "efr32sim: " + line + end;
    [[maybe_unused]] auto r = ::write(STDERR_FILENO, s.data(), s.size());
}

void show_firmware_byte(std::uint8_t byte) {
    // A write a stop signal broke off is the run's end, not a write error.
    if (!write_all(STDOUT_FILENO, &byte, 1) && errno != EINTR && !g_stdout_error) {
        g_stdout_error = std::string("standard output: cannot write: ") + std::strerror(errno);
    }
    g_line_open = byte != '\n';
}

const std::optional<std::string>& firmware_output_error() { return g_stdout_error; }

bool write_all(int fd, const void* data, std::size_t n, bool drop) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR && g_stop_signal == 0) continue;
            if (errno == EAGAIN && !drop && g_stop_signal == 0) {
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 100);
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int open_pty(std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const char* name = ptsname(master);
    if (name == nullptr) return -1;
    path = name;
    // The line is raw: a serial port does no line editing or CR/LF mapping.
    termios t{};
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    // Linux flags a master with POLLHUP only once a peer has come and gone:
    // be that peer once, and the flag clears when the terminal program opens it.
    const int peer = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer >= 0) ::close(peer);
    return master;
}

void catch_stop_signals() {
    if (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write gives way to the signal
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int signal_fd() { return g_signal_pipe[0]; }

int stop_signal() { return g_stop_signal; }

const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

sim::HostInput host_input(sim::Board& board, int fd, bool pty, const std::string& pty_path) {
    sim::HostInput host;
    host.fd = fd;
    host.peer_may_leave = pty;
    host.read = [&board, fd, pty]() -> sim::HostInput::Event {
        char buf[256];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (!pty && hung_up(got)) return sim::HostInput::Event::HungUp;
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return sim::HostInput::Event::Nothing;
        // A pseudo-terminal whose peer closed reads EIO: it waits for the next one.
        if (got <= 0) return pty ? sim::HostInput::Event::Nothing : sim::HostInput::Event::Ended;
        std::string bytes(buf, static_cast<std::size_t>(got));
        if (g_raw.active && !pty) {
            const auto quit = bytes.find(static_cast<char>(kQuitKey));
            if (quit != std::string::npos) {
                if (quit > 0) board.type_live(bytes.substr(0, quit));
                return sim::HostInput::Event::Quit;
            }
        }
        board.type_live(bytes);
        return sim::HostInput::Event::Typed;
    };
    if (pty && enter_key_mode(STDIN_FILENO)) {
        host.keys_fd = STDIN_FILENO;
        host.read_keys = [pty_path]() -> sim::HostInput::Event {
            char buf[256];
            const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
            if (hung_up(got)) return sim::HostInput::Event::HungUp;
            if (got <= 0) return sim::HostInput::Event::Nothing;
            if (std::memchr(buf, kQuitKey, static_cast<std::size_t>(got)) != nullptr) return sim::HostInput::Event::Quit;
            static bool said = false;
            if (!said) {
                say("what is typed here goes nowhere: the firmware's terminal is " + pty_path +
                    "; Ctrl-] or Ctrl-C here ends the run");
                said = true;
            }
            return sim::HostInput::Event::Nothing;
        };
    }
    return host;
}

}  // namespace cli
