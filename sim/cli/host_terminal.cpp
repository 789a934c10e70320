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

volatile sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }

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

bool raw_mode() { return g_raw.active; }

void enter_raw_mode(int fd) {
    if (g_raw.active || tcgetattr(fd, &g_raw.saved) != 0) return;
    termios raw = g_raw.saved;
    cfmakeraw(&raw);
    raw.c_oflag |= OPOST;  // our own messages still get a carriage return; the firmware's bytes are written raw
    raw.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return;
    g_raw.fd = fd;
    g_raw.active = true;
    std::atexit(restore_terminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, on_fatal_signal);
}

// In raw mode a line needs its own CR.
void say(const std::string& line) {
    const char* end = g_raw.active ? "\r\n" : "\n";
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
    if (!write_all(STDOUT_FILENO, &byte, 1) && !g_stdout_error) {
        g_stdout_error = std::string("standard output: cannot write: ") + std::strerror(errno);
    }
    g_line_open = byte != '\n';
}

const std::optional<std::string>& firmware_output_error() { return g_stdout_error; }

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int open_pty(std::string& path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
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
    return master;
}

bool wait_for_peer(int master, const std::string& path) {
    // Linux flags a master with POLLHUP only once a peer has come and gone:
    // be that peer once, and the flag clears when the terminal program opens it.
    const int peer = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer >= 0) ::close(peer);
    for (;;) {
        if (g_stop != 0) return false;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) >= 0 && (p.revents & POLLHUP) == 0) break;
        if (p.revents & POLLHUP) ::poll(nullptr, 0, 50);  // POLLHUP does not wait
    }
    // A terminal program sets the line up right after opening it, and may
    // discard what arrived in between (picocom does, with TCSAFLUSH).
    ::poll(nullptr, 0, 200);
    return g_stop == 0;
}

void catch_stop_signals() {
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
}

bool stop_requested() { return g_stop != 0; }

sim::HostInput host_input(sim::Board& board, int fd, bool pty) {
    sim::HostInput host;
    host.fd = fd;
    host.stopping = [] { return g_stop != 0; };
    host.read = [&board, fd, pty]() -> sim::HostInput::Event {
        char buf[256];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) return sim::HostInput::Event::Nothing;
        if (got <= 0) {
            if (!pty) return sim::HostInput::Event::Ended;
            ::poll(nullptr, 0, 50);
            return sim::HostInput::Event::Nothing;
        }
        std::string bytes(buf, static_cast<std::size_t>(got));
        if (g_raw.active) {
            const auto quit = bytes.find(static_cast<char>(kQuitKey));
            if (quit != std::string::npos) {
                board.type(bytes.substr(0, quit));
                return sim::HostInput::Event::Quit;
            }
        }
        board.type(bytes);
        return sim::HostInput::Event::Typed;
    };
    return host;
}

}  // namespace cli
