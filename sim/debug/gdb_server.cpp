#include "sim/debug/gdb_server.hpp"
#include "sim/debug/gdb_packet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "sim/cpu/scs_fields.hpp"

namespace sim {

namespace {

// The order of the target description below: r0-r12, sp, lr, pc, xpsr.  It
// is also the order of the `g` packet and the numbers of `p` and `P`.
constexpr int kRegisters[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                              UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                              UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                              UC_ARM_REG_PC, UC_ARM_REG_XPSR};
constexpr std::size_t kRegisterCount = sizeof kRegisters / sizeof kRegisters[0];
constexpr unsigned kPcIndex = 15;

// gdb's M-profile system registers (feature org.gnu.gdb.arm.m-system: msp
// and psp, which its unwinder needs to find an exception frame on the stack
// EXC_RETURN names) and the special registers beside them.  They come after
// the core registers; the `g` packet carries only those, and gdb asks for the
// rest with `p`.
struct SystemRegister {
    const char* name;
    int id;
    const char* type;
};
constexpr SystemRegister kSystemRegisters[] = {
    {"msp", UC_ARM_REG_MSP, "data_ptr"},         {"psp", UC_ARM_REG_PSP, "data_ptr"},
    {"primask", UC_ARM_REG_PRIMASK, "uint32"},   {"basepri", UC_ARM_REG_BASEPRI, "uint32"},
    {"faultmask", UC_ARM_REG_FAULTMASK, "uint32"}, {"control", UC_ARM_REG_CONTROL, "uint32"},
};
constexpr std::size_t kSystemCount = sizeof kSystemRegisters / sizeof kSystemRegisters[0];

// The one core is thread 1 of process 1, in the multiprocess form.  Without
// multiprocess support gdb resumes "all threads of all processes" (ptid -1),
// and gdb 13's `record full` asks for the architecture of that wildcard and
// fails an internal assertion (process-stratum-target.c, thread_architecture:
// "inf != NULL"); with it, gdb resumes process 1, as it does with QEMU's stub.
constexpr char kThread[] = "p1.1";

// The FPU's (feature org.gnu.gdb.arm.vfp): d0-d15, from which gdb makes
// s0-s31 of its own, then fpscr; numbered on after the system registers.
constexpr std::size_t kFpFirst = kRegisterCount + kSystemCount, kDoubles = 16, kFpscrIndex = kFpFirst + kDoubles;
constexpr std::size_t kAllRegisters = kFpscrIndex + 1;

// The largest packet gdb may send us, and so the largest `m` it asks for is
// half of it.
constexpr std::size_t kPacketSize = 0x1000;
// The longest packet the server waits for the end of: one of PacketSize with
// room for every data byte escaped, and its framing.  A longer one is no
// debugger's; it would otherwise be buffered without end.
constexpr std::size_t kMaxPending = 2 * kPacketSize + 16;
// The most read from the connection before what came is taken.  While the
// core runs, gdb in all-stop mode sends nothing but an interrupt, and
// packets wait for the stop: a client that sends more than this meanwhile is
// dropped, rather than buffered without end.
constexpr std::size_t kMaxBuffered = 16 * kPacketSize;
// How long a reply may wait for the debugger to take it.  A debugger reads
// each reply before it sends the next packet; one whose connection stays full
// this long has stopped reading, and holds up the whole simulator.
constexpr int kReplyTimeoutMs = 2000;

// Without the m-profile feature gdb takes the core for an A-profile one and
// shows a cpsr that the M4 does not have.
std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i) x += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" type=\"uint32\"/>\n";
    x +=
        "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
        "    <reg name=\"lr\" bitsize=\"32\" type=\"uint32\"/>\n"
        "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
        "    <reg name=\"xpsr\" bitsize=\"32\" type=\"uint32\"/>\n"
        "  </feature>\n"
        "  <xi:include href=\"m-system.xml\"/>\n"
        "  <xi:include href=\"vfp.xml\"/>\n"
        "</target>\n";
    return x;
}

// No group attribute: `info registers` shows them with the core registers.
std::string system_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
        "<feature name=\"org.gnu.gdb.arm.m-system\">\n";
    for (const SystemRegister& r : kSystemRegisters)
        x += std::string("  <reg name=\"") + r.name + "\" bitsize=\"32\" type=\"" + r.type + "\"/>\n";
    x += "</feature>\n";
    return x;
}

std::string vfp_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
        "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (std::size_t i = 0; i < kDoubles; ++i)
        x += "  <reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\"/>\n";
    x += "  <reg name=\"fpscr\" bitsize=\"32\" type=\"int\" group=\"float\"/>\n";
    x += "</feature>\n";
    return x;
}

// "ADDR,LEN" followed by `stop` or the end.
std::optional<std::pair<std::uint32_t, std::uint32_t>> address_length(std::string_view s) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto a = rsp::hex_number(s.substr(0, comma)), n = rsp::hex_number(s.substr(comma + 1));
    if (!a || !n) return std::nullopt;
    return std::pair{*a, *n};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

GdbServer::GdbServer(Board& board, std::uint16_t port) : board_(board) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The loopback address and nothing else: the debugger gets the whole board,
    // memory writes included, so no other machine may reach it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

GdbServer::~GdbServer() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool GdbServer::take_connection(Signal signal) {
    if (attached()) {
        // The one attached may have just gone: a debugger that disconnects
        // and connects again at once finds its old connection's end of file
        // still unread.  Read it before deciding.
        receive();
        take_packet(nullptr);
        if (!gone_) {
            turn_away();
            return false;
        }
        drop_connection(gone_message());
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;  // the peer gave up before we took it
    const int one = 1;
    // Packets are small and answered one by one: Nagle would only add delay.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_ = fd;
    in_.clear();
    last_sent_.clear();
    no_ack_ = false;
    interrupt_ = false;
    gone_ = false;
    gone_why_.clear();
    running_ = false;
    console_open_ = false;
    last_stop_ = stop_reply(signal);
    end_.reset();
    if (log_) log_("debugger attached from 127.0.0.1:" + std::to_string(ntohs(peer.sin_port)));
    return true;
}

// ---- the wire -----------------------------------------------------------------

bool GdbServer::receive() {
    char buf[4096];
    while (in_.size() < kMaxBuffered) {
        const std::size_t want = std::min(sizeof buf, kMaxBuffered - in_.size());
        const ssize_t got = ::recv(conn_, buf, want, MSG_DONTWAIT);
        if (got > 0) {
            in_.append(buf, static_cast<std::size_t>(got));
            if (static_cast<std::size_t>(got) < want) return false;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        gone_ = true;
        return false;
    }
    return true;
}

// A reply the debugger does not take within kReplyTimeoutMs drops it; a stop
// signal meanwhile abandons the reply, and the server sends nothing more, for
// the host loop to end the simulator.
void GdbServer::send_raw(std::string_view bytes) {
    std::optional<Clock::time_point> deadline;
    while (!bytes.empty() && !gone_ && !stopping_) {
        const ssize_t sent = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            gone_ = true;
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!deadline) deadline = now + std::chrono::milliseconds(kReplyTimeoutMs);
        if (now >= *deadline) {
            gone_ = true;
            gone_why_ = "the debugger took no reply for " + std::to_string(kReplyTimeoutMs / 1000) +
                        " s (it stopped reading): the connection is dropped, and the firmware runs on";
            return;
        }
        pollfd p[2] = {{conn_, POLLOUT, 0}, {signal_fd_, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
        if (::poll(p, 2, static_cast<int>(left)) > 0 && (p[1].revents & POLLIN) != 0) stopping_ = true;
    }
}

// Every packet but console output is the final reply to a request.
void GdbServer::send_packet(std::string_view payload) {
    last_sent_ = rsp::frame(payload);
    console_open_ = false;
    send_raw(last_sent_);
}

// Console output for the person at gdb, while a resume or a monitor command
// waits for its reply; otherwise it is said where the server's own messages
// go, a line at a time, without the "efr32sim: " the log adds again.
void GdbServer::send_output(std::string_view text) {
    if (console_open_ && attached()) {
        last_sent_ = rsp::frame("O" + rsp::hex(text));
        send_raw(last_sent_);
        return;
    }
    if (!log_) return;
    constexpr std::string_view kOwn = "efr32sim: ";
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.substr(0, kOwn.size()) == kOwn) line.remove_prefix(kOwn.size());
        log_(std::string(line));
    }
}

// Takes the first complete packet off the input, dealing with what comes
// before it: acks, nacks and interrupts.  False when none is complete yet.
// Without `payload` it only deals with what comes before a packet.
bool GdbServer::take_packet(std::string* payload) {
    std::size_t i = 0;
    while (i < in_.size()) {
        const char c = in_[i];
        if (c == rsp::kStart) {
            if (payload == nullptr) break;
            const auto packet = rsp::packet_at(in_, i);
            if (!packet) {
                if (in_.size() - i > kMaxPending) too_long();
                break;
            }
            std::string body(packet->payload);
            in_.erase(0, packet->end);
            i = 0;
            if (!no_ack_) {
                if (!packet->intact) {
                    send_raw(std::string_view(&rsp::kNack, 1));  // gdb sends it again
                    continue;
                }
                send_raw(std::string_view(&rsp::kAck, 1));
            }
            *payload = std::move(body);
            return true;
        }
        if (c == rsp::kInterrupt) {
            interrupt_ = true;
        } else if (c == rsp::kNack && !no_ack_ && !last_sent_.empty()) {
            send_raw(last_sent_);
        }
        // An ack needs nothing; anything else between packets is line noise.
        ++i;
    }
    in_.erase(0, i);
    return false;
}

void GdbServer::too_long() {
    gone_ = true;
    gone_why_ = "the debugger sent more than " + std::to_string(kMaxPending) +
                " bytes without a packet's end (its PacketSize is " + std::to_string(kPacketSize) +
                "): the connection is dropped, and the firmware runs on";
}

// While the core runs: an interrupt among the packets that wait for the
// stop is taken now; the packets stay, in their order.
void GdbServer::look_for_interrupt() {
    std::size_t i = 0;
    while (i < in_.size()) {
        if (in_[i] == rsp::kStart) {
            const auto packet = rsp::packet_at(in_, i);
            if (!packet) {
                if (in_.size() - i > kMaxPending) too_long();
                return;
            }
            i = packet->end;
        } else if (in_[i] == rsp::kInterrupt) {
            interrupt_ = true;
            in_.erase(i, 1);
        } else {
            ++i;
        }
    }
}

bool GdbServer::has_packet() const {
    if (gone_ || stopping_ || !attached()) return false;
    const auto start = in_.find(rsp::kStart);
    return start != std::string::npos && rsp::packet_at(in_, start).has_value();
}

// One debugger at a time: a second one is told so at once, in gdb's words
// ("Remote failure reply: E.…"), rather than left hanging in the backlog.
void GdbServer::turn_away() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The ack of its first packet, then the answer: an error with its text.
    const std::string reply = "+" + rsp::frame("E.efr32sim: another debugger is attached; one at a time");
    [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Our end first, then whatever it sent us read: a close with unread bytes
    // would reset the connection and could lose the answer.
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    if (log_) log_("a second debugger was turned away: one at a time");
}

std::string GdbServer::gone_message() const {
    return gone_why_.empty() ? "the debugger went away; the firmware runs on" : gone_why_;
}

void GdbServer::drop_connection(const std::string& why) {
    for (std::uint32_t a : soft_breaks_) board_.remove_breakpoint(a);
    for (std::uint32_t a : hard_breaks_) board_.remove_breakpoint(a);
    for (const Watch& w : watches_) board_.remove_watchpoint(w.address, w.length, w.kind);
    soft_breaks_.clear();
    hard_breaks_.clear();
    watches_.clear();
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    in_.clear();
    running_ = false;
    // The firmware runs on without the debugger, as it would have without a range step.
    board_.set_step_range(std::nullopt);
    console_open_ = false;
    if (log_) log_(why);
}

// ---- serving ------------------------------------------------------------------

GdbServer::Request GdbServer::serve() {
    // Pipelined packets are taken a buffer at a time.
    for (bool more = true; more && !gone_ && !stopping_;) {
        more = receive();
        std::string packet;
        while (!gone_ && !stopping_ && take_packet(&packet)) {
            if (const auto request = handle(packet)) return *request;
        }
    }
    if (gone_) {
        drop_connection(gone_message());
        return Request::Detach;
    }
    return Request::None;
}

bool GdbServer::watch_running() {
    if (receive() && !gone_) {
        gone_ = true;
        gone_why_ = "the debugger sent more than " + std::to_string(kMaxBuffered) +
                    " bytes while the core ran (gdb sends only an interrupt then): the connection is dropped, "
                    "and the firmware runs on";
    }
    // In all-stop mode gdb sends nothing but the interrupt while the target
    // runs; a packet waits for the stop.
    take_packet(nullptr);
    look_for_interrupt();
    return interrupt_ || gone_;
}

GdbServer::Request GdbServer::stopped_for_debugger() {
    if (gone_) {
        drop_connection(gone_message());
        return Request::Detach;
    }
    if (interrupt_) {
        interrupt_ = false;
        send_stop(Signal::Interrupt);
    }
    return Request::None;
}

// ---- the packets ----------------------------------------------------------------

// The first route that matches is taken: a longer text before a shorter one
// it starts with.  A packet that none matches is not supported: the empty
// reply.
const GdbServer::PacketRoute GdbServer::kPackets[] = {
    {"QStartNoAckMode", Match::Exact, false, &GdbServer::on_no_ack_mode},
    {"vCont?", Match::Exact, false, &GdbServer::on_vcont_actions},
    {"vCont;", Match::Prefix, true, &GdbServer::on_vcont},
    {"vKill", Match::Prefix, false, &GdbServer::on_kill},
    {"?", Match::Prefix, false, &GdbServer::on_stop_query},
    {"g", Match::Prefix, false, &GdbServer::on_read_registers},
    {"G", Match::Prefix, false, &GdbServer::on_write_registers},
    {"p", Match::Prefix, false, &GdbServer::on_read_register},
    {"P", Match::Prefix, false, &GdbServer::on_write_register},
    {"m", Match::Prefix, false, &GdbServer::on_read_memory},
    {"M", Match::Prefix, false, &GdbServer::on_write_memory},
    {"X", Match::Prefix, false, &GdbServer::on_write_memory},
    {"c", Match::Prefix, true, &GdbServer::on_resume},
    {"C", Match::Prefix, true, &GdbServer::on_resume},
    {"s", Match::Prefix, true, &GdbServer::on_resume},
    {"S", Match::Prefix, true, &GdbServer::on_resume},
    {"b", Match::Prefix, true, &GdbServer::on_reverse},  // bs, bc
    {"k", Match::Prefix, false, &GdbServer::on_kill},
    {"D", Match::Prefix, false, &GdbServer::on_detach},
    {"H", Match::Prefix, false, &GdbServer::on_thread},
    {"T", Match::Prefix, false, &GdbServer::on_thread},
    {"z", Match::Prefix, false, &GdbServer::on_breakpoint},
    {"Z", Match::Prefix, false, &GdbServer::on_breakpoint},
    {"q", Match::Prefix, false, &GdbServer::on_query},
    {"Q", Match::Prefix, false, &GdbServer::on_query},
};

namespace {

template <typename Route, std::size_t N>
const Route* route_for(const Route (&routes)[N], std::string_view p) {
    for (const Route& r : routes) {
        if (r.matches(p)) return &r;
    }
    return nullptr;
}

}  // namespace

std::optional<GdbServer::Request> GdbServer::handle(const std::string& p) {
    const PacketRoute* route = route_for(kPackets, p);
    console_open_ = route != nullptr && route->console;
    if (route == nullptr) {
        send_packet("");
        return std::nullopt;
    }
    return (this->*route->handler)(p);
}

std::optional<GdbServer::Request> GdbServer::on_stop_query(const std::string&) {
    send_packet(last_stop_);
    return std::nullopt;
}

std::optional<GdbServer::Request> GdbServer::on_read_registers(const std::string&) {
    send_packet(read_registers());
    return std::nullopt;
}

std::optional<GdbServer::Request> GdbServer::on_write_registers(const std::string& p) {
    send_packet(write_registers(std::string_view(p).substr(1)) ? "OK" : "E01");
    return std::nullopt;
}

std::optional<GdbServer::Request> GdbServer::on_read_register(const std::string& p) {
    const auto n = rsp::hex_number(std::string_view(p).substr(1));
    const auto v = n ? read_register(*n) : std::nullopt;
    send_packet(v ? *v : "E01");
    return std::nullopt;
}

std::optional<GdbServer::Request> GdbServer::on_write_register(const std::string& p) {
    const auto eq = p.find('=');
    const auto n = eq == std::string::npos ? std::nullopt : rsp::hex_number(std::string_view(p).substr(1, eq - 1));
    send_packet(n && write_register(*n, std::string_view(p).substr(eq + 1)) ? "OK" : "E01");
    return std::nullopt;
}

std::optional<GdbServer::Request> GdbServer::on_read_memory(const std::string& p) {
    const auto al = address_length(std::string_view(p).substr(1));
    if (!al) {
        send_packet("E01");
        return std::nullopt;
    }
    const std::uint32_t length = std::min<std::uint32_t>(al->second, (kPacketSize - 4) / 2);
    const std::string data = read_memory(al->first, length);
    send_packet(data.empty() && length != 0 ? "E14" : data);
    return std::nullopt;
}

// "M ADDR,LEN:HEX" and "X ADDR,LEN:BINARY".
std::optional<GdbServer::Request> GdbServer::on_write_memory(const std::string& p) {
    const auto colon = p.find(':');
    const auto al = colon == std::string::npos ? std::nullopt : address_length(std::string_view(p).substr(1, colon - 1));
    if (!al) {
        send_packet("E01");
        return std::nullopt;
    }
    const std::string_view body = std::string_view(p).substr(colon + 1);
    std::vector<std::uint8_t> data;
    if (p[0] == 'M') {
        auto bytes = rsp::unhex(body);
        if (!bytes) {
            send_packet("E01");
            return std::nullopt;
        }
        data = std::move(*bytes);
    } else {
        data = rsp::unescape(body);
    }
    if (data.size() != al->second) {
        send_packet("E01");
        return std::nullopt;
    }
    const bool ok = data.empty() || board_.write_memory(al->first, data.data(), data.size());
    send_packet(ok ? "OK" : "E14");
    return std::nullopt;
}

// "c ADDR" resumes elsewhere; "C sig;ADDR" carries a signal the core has no
// use for.
std::optional<GdbServer::Request> GdbServer::on_resume(const std::string& p) {
    std::string_view rest = std::string_view(p).substr(1);
    if (p[0] == 'C' || p[0] == 'S') {
        const auto semi = rest.find(';');
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    }
    if (!rest.empty()) {
        if (const auto a = rsp::hex_number(rest)) board_.set_reg(UC_ARM_REG_PC, *a & ~1u);
    }
    return resume(p[0] == 's' || p[0] == 'S');
}

std::optional<GdbServer::Request> GdbServer::on_reverse(const std::string& p) {
    reverse(p);
    return std::nullopt;
}

// `k` has no reply; vKill has.
std::optional<GdbServer::Request> GdbServer::on_kill(const std::string& p) {
    if (p[0] == 'v') send_packet("OK");
    drop_connection("killed by the debugger");
    return Request::Kill;
}

std::optional<GdbServer::Request> GdbServer::on_detach(const std::string&) {
    send_packet("OK");
    drop_connection("debugger detached; the firmware runs on");
    return Request::Detach;
}

// One thread: any thread is it ("Hgp1.1", "Hc-1"), and it is alive (T).
std::optional<GdbServer::Request> GdbServer::on_thread(const std::string&) {
    send_packet("OK");
    return std::nullopt;
}

std::optional<GdbServer::Request> GdbServer::on_breakpoint(const std::string& p) {
    send_packet(breakpoint(p, p[0] == 'Z'));
    return std::nullopt;
}

// With r, gdb steps through a line in one resume instead of one instruction
// a packet.
std::optional<GdbServer::Request> GdbServer::on_vcont_actions(const std::string&) {
    send_packet("vCont;c;C;s;S;r");
    return std::nullopt;
}

// One thread, so the first action is the one for it ("vCont;c:p1.-1",
// "vCont;s:p1.1", "vCont;r2c8,2d0:p1.1").
std::optional<GdbServer::Request> GdbServer::on_vcont(const std::string& p) {
    const char action = p.size() > 6 ? p[6] : 'c';
    if (action == 'c' || action == 'C') return resume(false);
    if (action == 's' || action == 'S') return resume(true);
    if (action == 'r') {
        std::string_view range = std::string_view(p).substr(7);
        range = range.substr(0, range.find_first_of(":;"));
        if (const auto al = address_length(range)) return resume_range(al->first & ~1u, al->second & ~1u);
    }
    send_packet("E01");
    return std::nullopt;
}

// The OK itself still goes out under acks; from then on, none.
std::optional<GdbServer::Request> GdbServer::on_no_ack_mode(const std::string&) {
    send_packet("OK");
    no_ack_ = true;
    return std::nullopt;
}

// ---- the queries ----------------------------------------------------------------

// As the packets': the first that matches; none, the empty reply.
const GdbServer::QueryRoute GdbServer::kQueries[] = {
    {"qSupported", Match::Prefix, false, &GdbServer::supported},
    {"qXfer:features:read:", Match::Prefix, false, &GdbServer::features},
    {"qAttached", Match::Exact, false, &GdbServer::attached_query},
    {"qAttached:", Match::Prefix, false, &GdbServer::attached_query},
    {"qC", Match::Exact, false, &GdbServer::current_thread},
    {"qfThreadInfo", Match::Exact, false, &GdbServer::first_threads},
    {"qsThreadInfo", Match::Exact, false, &GdbServer::more_threads},
    {"qSymbol::", Match::Exact, false, &GdbServer::symbols},
    {"qRcmd,", Match::Prefix, true, &GdbServer::remote_command},
};

std::optional<GdbServer::Request> GdbServer::on_query(const std::string& p) {
    const QueryRoute* route = route_for(kQueries, p);
    console_open_ = route != nullptr && route->console;
    send_packet(route == nullptr ? std::string() : (this->*route->handler)(p));
    return std::nullopt;
}

std::string GdbServer::supported(std::string_view) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kPacketSize);
    return std::string("PacketSize=") + size +
           ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+;multiprocess+"
           ";ReverseStep+;ReverseContinue+";
}

// "qXfer:features:read:ANNEX:OFFSET,LENGTH"
std::string GdbServer::features(std::string_view p) {
    std::string_view rest = p.substr(20);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return "E00";
    static const std::string target = target_xml(), system = system_xml(), vfp = vfp_xml();
    const std::string_view annex = rest.substr(0, colon);
    if (annex != "target.xml" && annex != "m-system.xml" && annex != "vfp.xml") return "E00";
    const std::string& xml = annex == "target.xml" ? target : annex == "vfp.xml" ? vfp : system;
    const auto al = address_length(rest.substr(colon + 1));
    if (!al) return "E01";
    if (al->first >= xml.size()) return "l";
    const std::string part = xml.substr(al->first, al->second);
    return (al->first + part.size() >= xml.size() ? "l" : "m") + rsp::escape(part);
}

// So that quitting gdb detaches, and the firmware runs on; "qAttached:1"
// in the multiprocess form.
std::string GdbServer::attached_query(std::string_view) { return "1"; }
std::string GdbServer::current_thread(std::string_view) { return std::string("QC") + kThread; }
std::string GdbServer::first_threads(std::string_view) { return std::string("m") + kThread; }
std::string GdbServer::more_threads(std::string_view) { return "l"; }
std::string GdbServer::symbols(std::string_view) { return "OK"; }

// `monitor ...`: the command in hex.
std::string GdbServer::remote_command(std::string_view p) {
    const auto text = rsp::unhex(p.substr(6));
    if (!text) return "E01";
    monitor(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    return "OK";
}

// ---- the monitor ----------------------------------------------------------------

// A command with arguments is its name, a space and them; one without is
// its name alone.  The history's are in gdb_reverse.cpp.
const GdbServer::MonitorCommand GdbServer::kMonitorCommands[] = {
    {"reset", "", "reset the board with RAM kept, as the reset pin does", &GdbServer::monitor_reset},
    {"history", "", "how much of the run is recorded, and where the board stands in it", &GdbServer::monitor_history},
    {"goto", "N", "the board as it was at cycle N of the recorded history", &GdbServer::monitor_goto},
    {"timeline", "", "the recorded history for a program to read: the bytes on the line and the stops, with their "
                     "cycles",
     &GdbServer::monitor_timeline},
    {"end", "", "how the firmware's last run ended, for a program to read: end=halted, pc=..., message=...",
     &GdbServer::monitor_end},
    {"help", "", "this list", &GdbServer::monitor_help},
};

std::span<const GdbServer::MonitorCommand> GdbServer::monitor_commands() { return kMonitorCommands; }

// An unknown command gets words, not an error: an error would only earn
// "Protocol error with Rcmd" and end a gdb script.
void GdbServer::monitor(std::string_view command) {
    if (command.empty()) command = "help";
    for (const MonitorCommand& m : kMonitorCommands) {
        if (m.arguments.empty() ? command == m.name
                                : starts_with(command, m.name) && command.size() > m.name.size() &&
                                      command[m.name.size()] == ' ') {
            (this->*m.run)(m.arguments.empty() ? std::string_view{} : command.substr(m.name.size() + 1));
            return;
        }
    }
    send_output("efr32sim: unknown monitor command \"" + std::string(command) + "\" (try: monitor help)\n");
}

void GdbServer::monitor_help(std::string_view) {
    const auto label = [](const MonitorCommand& m) {
        return std::string(m.name) + (m.arguments.empty() ? "" : " " + std::string(m.arguments));
    };
    std::size_t width = 0;
    for (const MonitorCommand& m : kMonitorCommands) width = std::max(width, label(m).size());
    std::string text = "efr32sim monitor commands:\n";
    for (const MonitorCommand& m : kMonitorCommands) {
        const std::string l = label(m);
        text += "  " + l + std::string(width + 2 - l.size(), ' ') + std::string(m.help) + "\n";
    }
    send_output(text);
}

void GdbServer::monitor_reset(std::string_view) {
    board_.warm_reset();
    last_stop_ = stop_reply(Signal::Trap);
    end_.reset();
    std::string at;
    if (const elf::Symbol* s = board_.image().symbol_at(board_.pc())) at = " at " + s->display_name();
    // gdb keeps the registers it read before; nothing in the protocol
    // makes it read them again.  That advice is for a person at gdb, on
    // a line of its own: a front end that flushes by itself drops it.
    send_output("efr32sim: warm reset (RAM kept); the core is held" + at + "\n");
    send_output("efr32sim: gdb shows the new registers after \"maintenance flush register-cache\" (the command "
                "\"reset\" of tools/efr32sim.gdb does both)\n");
}

namespace {

// The names `monitor end` gives the ends; nullptr for a stop the firmware
// can go on from.
const char* end_name(End end) {
    switch (end) {
        case End::Halted: return "halted";
        case End::WaitingForInput:
        case End::InputWanted: return "waiting-for-input";
        case End::Stuck: return "stuck";
        case End::Asleep: return "asleep";
        case End::Faulted: return "faulted";
        case End::CycleLimit: return "cycle-limit";
        case End::Breakpoint:
        case End::Returned:
        case End::Interrupted: return nullptr;
    }
    return nullptr;
}

}  // namespace

// For a program to read, as `monitor timeline` is: a key=value line a fact,
// so that it need not read the sentence, which is for a person.  `end=none`
// when the last stop was no end (a step, a breakpoint, an interrupt) or the
// board has moved since (a reset, a move in the history).
void GdbServer::monitor_end(std::string_view) {
    const char* name = end_ ? end_name(end_->end) : nullptr;
    if (name == nullptr) {
        send_output("end=none\n");
        return;
    }
    std::string t = std::string("end=") + name + "\n";
    if (end_->end == End::WaitingForInput) t += "input=ended\n";
    if (end_->end == End::InputWanted) t += "input=open\n";
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", end_->pc);
    t += std::string("pc=") + pc + "\n";
    if (const elf::Symbol* f = board_.image().symbol_at(end_->pc)) {
        const std::uint32_t offset = end_->pc - (f->value & ~1u);
        t += "where=" + f->display_name() + (offset != 0 ? "+" + std::to_string(offset) : "") + "\n";
    }
    t += "cycles=" + std::to_string(end_->cycles) + "\n";
    std::string message = end_->message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    t += "message=" + message + "\n";
    send_output(t);
}

std::string GdbServer::breakpoint(const std::string& p, bool insert) {
    // "Z0,ADDR,KIND": KIND is the breakpoint's size for a breakpoint and the
    // watched length for a watchpoint.
    if (p.size() < 3 || p[2] != ',') return "E01";
    std::string_view rest = std::string_view(p).substr(3);
    if (const auto semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
    const auto al = address_length(rest);
    if (!al) return "E01";
    const std::uint32_t address = al->first;
    switch (p[1]) {
        case '0':
        case '1': {
            auto& mine = p[1] == '0' ? soft_breaks_ : hard_breaks_;
            const auto& other = p[1] == '0' ? hard_breaks_ : soft_breaks_;
            const std::uint32_t at = address & ~1u;
            if (insert) {
                mine.insert(at);
                board_.add_breakpoint(at);
            } else {
                mine.erase(at);
                if (other.count(at) == 0) board_.remove_breakpoint(at);
            }
            return "OK";
        }
        case '2':
        case '3':
        case '4': {
            const char kind = p[1] == '2' ? 'w' : p[1] == '3' ? 'r' : 'a';
            if (al->second == 0) return "E01";
            if (insert) {
                // An error, not an empty reply: gdb then says it could not
                // insert the watchpoint, instead of stepping to emulate it.
                if (const auto refused = board_.add_watchpoint(address, al->second, kind)) {
                    char at[16];
                    std::snprintf(at, sizeof at, "0x%08X", address);
                    if (log_) log_(std::string("watchpoint at ") + at + " refused: " + *refused);
                    return "E01";
                }
                watches_.push_back({address, al->second, kind});
            } else {
                const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
                    return w.address == address && w.length == al->second && w.kind == kind;
                });
                if (it == watches_.end()) return "E01";
                watches_.erase(it);
                board_.remove_watchpoint(address, al->second, kind);
            }
            return "OK";
        }
        default: return {};
    }
}

// ---- running ----------------------------------------------------------------------

// An interrupt that came after the last stop reply is for this resume: gdb
// sent it while it stepped, its step's reply crossing it, and it steps on
// until it hears SIGINT.
std::optional<GdbServer::Request> GdbServer::resume(bool step) {
    if (history_ != nullptr && history_->in_past()) return resume_in_past(step);
    if (step) {
        report(board_.step(), true);
        return std::nullopt;
    }
    running_ = true;
    return Request::Resume;
}

// gdb's range step: the board runs, as for `c`, until the PC leaves [from,
// to) after the first instruction, so that idle time is skipped, typed input
// arrives and an interrupt stops it, as in any run.  In the recorded past it
// is one step, which the protocol allows: gdb steps again while the PC is
// still in the range.
std::optional<GdbServer::Request> GdbServer::resume_range(std::uint32_t from, std::uint32_t to) {
    if (history_ != nullptr && history_->in_past()) return resume(true);
    board_.set_step_range(Core::Range{from, to});
    running_ = true;
    return Request::Resume;
}

void GdbServer::report(const RunResult& r, bool stepped, std::optional<Cycles> budget) {
    Signal signal = Signal::Trap;
    std::string reason;
    std::optional<EndReport> end;
    // Whatever stopped the core answers an interrupt that came meanwhile; a
    // step done says so only as the interrupt's stop.
    take_packet(nullptr);
    const bool interrupted = std::exchange(interrupt_, false);
    switch (r.end) {
        case End::Breakpoint:
        case End::Returned: reason = stop_reason(!stepped); break;
        case End::Interrupted: signal = Signal::Interrupt; break;
        case End::CycleLimit: {
            // The cycles count from power-on; since a reset, the run's own too.
            const Cycles reset = board_.reset_at();
            const std::string since =
                reset == 0 ? "" : " (" + std::to_string(r.cycles - reset) + " since the last warm reset)";
            end = EndReport{r.end,
                            (budget ? "--max-cycles " + std::to_string(*budget) : std::string("the cycle limit")) +
                                " reached at " + board_.where(r.pc) + " after " + std::to_string(r.cycles) +
                                " cycles" + since,
                            r.cycles, r.pc};
            break;
        }
        default:
            // The firmware cannot go on by itself: say why, and hold it there.
            end = EndReport{r.end, r.message, r.cycles, r.pc};
            break;
    }
    if (end) send_output("efr32sim: " + end->message + "\n");
    if (interrupted && stepped) {
        signal = Signal::Interrupt;
        reason.clear();
    }
    send_stop(signal, reason);
    end_ = std::move(end);
}

// The watchpoint the board stopped for; otherwise, with `breaks`, the kind
// of breakpoint at the PC.
std::string GdbServer::stop_reason(bool breaks) const {
    if (const auto hit = board_.watch_hit()) {
        const char* kind = hit->kind == 'r' ? "rwatch" : hit->kind == 'a' ? "awatch" : "watch";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s:%x;", kind, hit->address);
        return buf;
    }
    if (!breaks) return {};
    const std::uint32_t pc = board_.pc();
    if (soft_breaks_.count(pc) != 0) return "swbreak:;";
    if (hard_breaks_.count(pc) != 0) return "hwbreak:;";
    return {};
}

void GdbServer::send_stop(Signal signal, std::string_view reason) {
    running_ = false;
    board_.set_step_range(std::nullopt);
    end_.reset();
    last_stop_ = stop_reply(signal, reason);
    send_packet(last_stop_);
}

std::string GdbServer::stop_reply(Signal signal, std::string_view reason) const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "T%02x", static_cast<int>(signal));
    return std::string(buf) + std::string(reason) + "thread:" + kThread + ";";
}

// ---- registers and memory ---------------------------------------------------------

std::string GdbServer::read_registers() const {
    std::string s;
    for (unsigned i = 0; i < kRegisterCount; ++i) s += *read_register(i);
    return s;
}

bool GdbServer::write_registers(std::string_view hex) {
    if (hex.size() < 8 * kRegisterCount) return false;
    for (unsigned i = 0; i < kRegisterCount; ++i)
        if (!write_register(i, hex.substr(std::size_t{8} * i, 8))) return false;
    return true;
}

// Unicorn reads MSP, PSP, the masks and CONTROL's writes as an MRS or MSR
// would: in unprivileged Thread mode reads give 0 and writes are dropped.  A
// debugger sees through that: for the access the core is put in Handler mode
// (XPSR with a non-zero IPSR, which swaps SP to MSP) and then back (which
// swaps SP to what CONTROL names).
template <typename Access>
auto privileged(Board& board, Access access) {
    const std::uint32_t xpsr = board.reg(UC_ARM_REG_XPSR);
    const bool unprivileged = xpsr::kIpsr.get(xpsr) == 0 && control::kNpriv.in(board.reg(UC_ARM_REG_CONTROL));
    if (unprivileged) board.set_reg(UC_ARM_REG_XPSR, xpsr | 1u);
    const auto result = access();
    if (unprivileged) board.set_reg(UC_ARM_REG_XPSR, xpsr);
    return result;
}

std::optional<std::string> GdbServer::read_register(unsigned n) const {
    if (n >= kFpFirst && n < kFpscrIndex) {
        const std::uint64_t d = board_.reg64(UC_ARM_REG_D0 + static_cast<int>(n - kFpFirst));
        return rsp::hex_le32(static_cast<std::uint32_t>(d)) + rsp::hex_le32(static_cast<std::uint32_t>(d >> 32));
    }
    if (n == kFpscrIndex) return rsp::hex_le32(board_.reg(UC_ARM_REG_FPSCR));
    if (n >= kRegisterCount && n < kRegisterCount + kSystemCount) {
        const int id = kSystemRegisters[n - kRegisterCount].id;
        return rsp::hex_le32(privileged(board_, [&] { return board_.reg(id); }));
    }
    if (n >= kRegisterCount) return std::nullopt;
    std::uint32_t v = board_.reg(kRegisters[n]);
    // gdb knows a Thumb PC by the symbols; bit 0 would only confuse it.
    if (n == kPcIndex) v &= ~1u;
    // Unicorn keeps the T bit with bit 0 of the PC, which the board clears
    // whenever it sets the PC (every run starts in Thumb state); the M4 runs
    // nothing but Thumb code, so xPSR shows it set, as after a real reset.
    if (n == kRegisterCount - 1) v |= 1u << 24;
    return rsp::hex_le32(v);
}

bool GdbServer::write_register(unsigned n, std::string_view hex) {
    if (n >= kAllRegisters) return false;
    if (n >= kFpFirst && n < kFpscrIndex) {
        const auto lo = rsp::unhex_le32(hex.substr(0, 8)), hi = hex.size() == 16 ? rsp::unhex_le32(hex.substr(8, 8)) : std::nullopt;
        if (!lo || !hi) return false;
        board_.set_reg64(UC_ARM_REG_D0 + static_cast<int>(n - kFpFirst), (std::uint64_t{*hi} << 32) | *lo);
        return true;
    }
    const auto v = rsp::unhex_le32(hex);
    if (!v) return false;
    if (n == kFpscrIndex) {
        board_.set_reg(UC_ARM_REG_FPSCR, *v);
        return true;
    }
    if (n >= kRegisterCount) {
        const int id = kSystemRegisters[n - kRegisterCount].id;
        return privileged(board_, [&] {
            board_.set_reg(id, *v);
            return true;
        });
    }
    board_.set_reg(kRegisters[n], n == kPcIndex ? (*v & ~1u) : *v);
    return true;
}

// As much of [address, address + length) as is mapped, from the start; gdb
// takes a short answer as the end of readable memory.
std::string GdbServer::read_memory(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> buf(length);
    if (length == 0 || board_.read_memory(address, buf.data(), length)) return rsp::hex(buf.data(), length);
    std::size_t got = 0;
    while (got < length && board_.read_memory(address + static_cast<std::uint32_t>(got), &buf[got], 1)) ++got;
    return rsp::hex(buf.data(), got);
}

}  // namespace sim
