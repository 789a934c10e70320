// The gdb server at the protocol level: a client in the test speaks the remote
// protocol to a server that runs the real image in a thread of its own.  The
// things gdb-multiarch cannot be made to do on cue are tested here: bad
// checksums, an interrupt of a busy core, binary data that holds 0x03, a
// second debugger.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/debug/gdb_packet.hpp"
#include "sim/debug/gdb_server.hpp"
#include "sim/debug/host_loop.hpp"
#include "sim/replay/history.hpp"
#include "sim/chip/usart.hpp"
#include "tests/support/images.hpp"

namespace {

using sim::Board;
using sim::GdbServer;

const elf::Image& Firmware() { return test_support::firmware(); }

std::uint32_t Symbol(const char* name) { return test_support::code_of(Firmware(), name); }

constexpr sim::Cycles kMaxCycles = 1'000'000'000'000ull;

namespace rsp = sim::rsp;

// Replies as text; a reply that is not hex fails the test.
std::string Unhex(const std::string& hex) {
    const auto bytes = rsp::unhex(hex);
    EXPECT_TRUE(bytes.has_value()) << "not hex: " << hex;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::uint32_t Word(const std::string& hex8) {
    const auto word = rsp::unhex_le32(hex8);
    EXPECT_TRUE(word.has_value()) << "not a word: " << hex8;
    return word.value_or(0);
}

// The debugger's end of the connection.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // As gdb does: an ack and the next packet would otherwise wait for a
        // delayed TCP ack between them.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }

    void raw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // As much of `bytes` as the connection takes at once.
    std::size_t offer(std::string_view bytes) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
    // One byte, or -1 after `ms` without one, or -2 when the server closed.
    int byte(int ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        char c;
        const ssize_t got = ::recv(fd_, &c, 1, 0);
        return got == 1 ? static_cast<unsigned char>(c) : -2;
    }
    // The next packet's payload as sent, checksum verified; console output
    // (O packets) goes to `console`.
    std::string packet() {
        for (;;) {
            int c;
            while ((c = byte()) != rsp::kStart) {
                if (c < 0) {
                    ADD_FAILURE() << "no packet from the server (" << c << ")";
                    return "<none>";
                }
            }
            std::string wire(1, rsp::kStart);
            std::optional<rsp::Packet> framed;
            while (!(framed = rsp::packet_at(wire, 0))) {
                if ((c = byte()) < 0) return "<cut>";
                wire += static_cast<char>(c);
            }
            EXPECT_TRUE(framed->intact) << "checksum of " << wire;
            const std::string body(framed->payload);
            if (!no_ack) raw("+");
            if (body.size() > 1 && body[0] == 'O' && body != "OK") {
                console += Unhex(body.substr(1));
                continue;
            }
            return body;
        }
    }
    std::string ask(const std::string& payload) {
        raw(rsp::frame(payload));
        return packet();
    }

    bool no_ack = false;
    std::string console;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// The board with a server on a free loopback port, run by the host loop in
// a thread of its own, as efr32sim runs them.  stop() is a SIGTERM to it.
class Rig {
  public:
    using Hold = sim::HostLoop::Hold;
    using How = sim::HostLoop::End::How;
    // `budget`: --max-cycles, each run's own.
    explicit Rig(std::function<void(Board&)> prepare = {}, sim::Cycles budget = kMaxCycles) : budget_(budget) {
        if (prepare) prepare(board);
        EXPECT_EQ(::pipe2(signal_pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    }
    ~Rig() {
        stop();
        if (thread_.joinable()) thread_.join();
        ::close(signal_pipe_[0]);
        ::close(signal_pipe_[1]);
    }
    // Held before the first instruction until a debugger attaches, or (Hold::None)
    // running from the start, to be stopped by the attach.
    void start(Hold hold = Hold::ForDebugger) {
        thread_ = std::thread([this, hold] {
            sim::HostLoop loop(board, host, {signal_pipe_[0], [this] { return signal_.load(); }}, &server,
                               {.until = Board::Until::Halt, .budget = budget_, .hold = hold});
            end = loop.run();
            done_ = true;
        });
    }
    // Whether the loop ends within `ms`; then finish() does not wait.
    bool ends_within(std::chrono::milliseconds ms) {
        const auto until = std::chrono::steady_clock::now() + ms;
        while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done_;
    }
    void stop() {
        if (signal_.exchange(SIGTERM) == 0) {
            EXPECT_EQ(::write(signal_pipe_[1], "x", 1), 1);
        }
    }
    // Waits for the loop to end; the client must have let go.
    How finish() {
        if (thread_.joinable()) thread_.join();
        return end ? end->how : How::Signal;
    }

    Board board{Firmware()};
    GdbServer server{board, 0};
    sim::HostInput host;
    std::optional<sim::HostLoop::End> end;

  private:
    sim::Cycles budget_;
    std::thread thread_;
    int signal_pipe_[2] = {-1, -1};
    std::atomic<int> signal_{0};
    std::atomic<bool> done_{false};
};

// The dialogue's number, typed when the firmware asks for it.
void TypeFortyTwo(Board& b) { b.input({sim::InputChunk::When::WhenWaiting, 0, false, "42\r"}); }

std::uint32_t Pc(Client& c) { return Word(c.ask("pf")); }

// main replaced by a loop that never waits and never repeats itself exactly
// (r0 counts), so only the periodic look at the socket can stop it.
void BusyMain(Board& b) {
    const std::uint32_t at = Symbol("main");
    const std::uint8_t loop[4] = {0x01, 0x30, 0xFD, 0xE7};  // adds r0, #1; b.n main
    ASSERT_TRUE(b.write_memory(at, loop, 4));
}

// ---- the wire ---------------------------------------------------------------------

TEST(Wire, AcksChecksumsRetransmitAndNoAckMode) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    ASSERT_TRUE(c.connected());

    c.raw("$?#3f");
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.packet(), "T05thread:p1.1;");

    // A damaged packet is refused and not answered; the next good one is.
    c.raw("$qC#00");
    EXPECT_EQ(c.byte(), '-');
    c.raw(rsp::frame("qC"));
    EXPECT_EQ(c.byte(), '+') << "the refused packet got an answer";
    EXPECT_EQ(c.packet(), "QCp1.1");

    // A damaged reply is sent again on our '-'.
    c.raw("-");
    EXPECT_EQ(c.packet(), "QCp1.1");

    c.raw(rsp::frame("QStartNoAckMode"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.packet(), "OK");
    c.no_ack = true;
    c.raw(rsp::frame("qC"));
    EXPECT_EQ(c.byte(), '$') << "no ack expected after QStartNoAckMode";

    c.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// No-ack mode is the connection's: the next debugger starts with acks, as
// gdb expects before it asks for QStartNoAckMode itself.
TEST(Wire, TheNextDebuggerStartsWithAcksAgain) {
    Rig rig(BusyMain);  // runs on between the two, however long that takes
    rig.start();
    {
        Client first(rig.server.port());
        first.raw(rsp::frame("QStartNoAckMode"));
        EXPECT_EQ(first.byte(), '+');
        EXPECT_EQ(first.packet(), "OK");
        first.no_ack = true;
        EXPECT_EQ(first.ask("qC"), "QCp1.1");
    }
    Client second(rig.server.port());
    second.raw(rsp::frame("qC"));
    EXPECT_EQ(second.byte(), '+') << "the second debugger's packet was not acknowledged";
    EXPECT_EQ(second.packet(), "QCp1.1");
    second.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// PacketSize is what gdb may send; the largest X it sends, every byte
// escaped, still goes through, and a packet with no end past twice that is
// not buffered on: the connection is dropped with the reason.
TEST(Wire, PacketsUpToPacketSizeEscapedPassLongerOnesDropTheConnection) {
    Rig rig;
    std::string log;
    rig.server.set_log([&log](const std::string& line) { log += line + "\n"; });
    rig.start();
    Client c(rig.server.port());
    const std::string data(0x800, '}');  // each escaped as "}]": 4114 bytes in all
    const std::string escaped = rsp::escape(data);
    ASSERT_EQ(escaped.size(), 2 * data.size());
    EXPECT_EQ(c.ask("X20000000,800:" + escaped), "OK");
    EXPECT_EQ(Unhex(c.ask("m200007fc,4")), "}}}}");

    c.raw("$m0,4" + std::string(3 * 0x1000, '0'));
    EXPECT_EQ(c.byte(), -2) << "the server closed the connection, and sent nothing";
    EXPECT_EQ(rig.finish(), Rig::How::Ended) << "dropped, the firmware ran on to its end";
    EXPECT_NE(log.find("the debugger sent more than 8208 bytes without a packet's end (its PacketSize is 4096)"),
              std::string::npos)
        << log;
}

// The limit is a packet's, not the buffer's: packets sent one after the
// other without waiting, far more than one packet's worth in all, are each
// answered in their order.
TEST(Wire, PipelinedPacketsAreAllAnswered) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    constexpr int kPackets = 6000;
    std::string burst;
    for (int i = 0; i < kPackets; ++i) {
        char m[32];
        std::snprintf(m, sizeof m, "m%x,4", 0x20001000 + 4 * (i % 16));
        burst += rsp::frame(m);
    }
    ASSERT_GT(burst.size(), 64u * 1024);
    c.raw(burst);
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(c.byte(), '+') << "packet " << i;
        ASSERT_EQ(c.packet().size(), 8u) << "packet " << i;
    }
    EXPECT_EQ(c.ask("qC"), "QCp1.1");
    c.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// `m` packets sent without end, none of their replies read: once the
// connection is full both ways the server waits for the debugger to take a
// reply.  Returns when the connection takes no more.
void FloodWithoutReading(Client& c) {
    const std::string packet = rsp::frame("m0,800");
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += packet;
    std::string_view left;
    for (int idle = 0; idle < 5;) {
        if (left.empty()) left = burst;
        const std::size_t sent = c.offer(left);
        left.remove_prefix(sent);
        if (sent == 0) {
            ++idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            idle = 0;
        }
    }
}

// A client that stops reading is dropped after the bound, and the firmware
// runs on (here to the end of its input, which has none).
TEST(Wire, AClientThatStopsReadingIsDropped) {
    Rig rig;
    std::string log;
    rig.server.set_log([&log](const std::string& line) { log += line + "\n"; });
    rig.start();
    Client c(rig.server.port());
    FloodWithoutReading(c);
    ASSERT_TRUE(rig.ends_within(std::chrono::seconds(6))) << "the server still waits for the client";
    EXPECT_EQ(rig.finish(), Rig::How::Ended);
    EXPECT_NE(log.find("the debugger took no reply for 2 s (it stopped reading): the connection is dropped"),
              std::string::npos)
        << log;
}

// Meanwhile a stop signal is acted on at once, the core still held.
TEST(Wire, ASignalWhileAReplyWaitsEndsTheLoopAtOnce) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    FloodWithoutReading(c);
    rig.stop();
    ASSERT_TRUE(rig.ends_within(std::chrono::milliseconds(1000))) << "the signal waited for the client";
    EXPECT_EQ(rig.finish(), Rig::How::Signal);
    EXPECT_EQ(rig.end->doing, sim::HostLoop::Doing::HeldByDebugger);
}

TEST(Wire, QueriesGdbMakesOnConnecting) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    const std::string features = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    // multiprocess+: gdb then resumes process 1 rather than every thread of
    // every process, which its `record full` cannot take (sim.gdb.record).
    for (const char* f : {"PacketSize=1000", "qXfer:features:read+", "swbreak+", "hwbreak+", "QStartNoAckMode+",
                          "multiprocess+"}) {
        EXPECT_NE((";" + features + ";").find(std::string(";") + f + ";"), std::string::npos) << f << " in " << features;
    }

    const std::pair<const char*, const char*> cases[] = {
        {"vMustReplyEmpty", ""},  // what gdb uses to tell that unknown packets get an empty answer
        {"qTStatus", ""},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"qAttached", "1"},  // so that gdb detaches, and does not kill, when it quits
        {"qAttached:1", "1"},
        {"qC", "QCp1.1"},
        {"qfThreadInfo", "mp1.1"},
        {"qsThreadInfo", "l"},
        {"qSymbol::", "OK"},
        {"vCont?", "vCont;c;C;s;S;r"},  // r: a line stepped in one resume
        {"qXfer:features:read:other.xml:0,100", "E00"},
    };
    for (const auto& [ask, answer] : cases) EXPECT_EQ(c.ask(ask), answer) << ask;
    c.ask("D");
    EXPECT_EQ(rig.finish(), Rig::How::Ended);
    EXPECT_EQ(rig.end->result.end, sim::End::WaitingForInput) << "after the detach the firmware ran on to its prompt";
}

// The core gdb should see is an M-profile one: xpsr, not cpsr, and exactly
// the registers of the g packet, in its order.
TEST(Wire, TargetDescriptionIsAnMProfileCoreAndMatchesTheGPacket) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    const std::string whole = c.ask("qXfer:features:read:target.xml:0,ffff");
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(whole[0], 'l');
    const std::string xml = whole.substr(1);

    std::string pieces;
    for (std::size_t off = 0;; off += 50) {
        char req[64];
        std::snprintf(req, sizeof req, "qXfer:features:read:target.xml:%zx,32", off);
        const std::string part = c.ask(req);
        ASSERT_FALSE(part.empty());
        pieces += part.substr(1);
        if (part[0] == 'l') break;
        ASSERT_EQ(part[0], 'm');
        ASSERT_LT(off, xml.size());
    }
    EXPECT_EQ(pieces, xml);

    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("cpsr"), std::string::npos);
    std::vector<std::string> names;
    const std::string tag = "<reg name=\"";
    for (auto at = xml.find(tag); at != std::string::npos; at = xml.find(tag, at + 1)) {
        const auto from = at + tag.size();
        names.push_back(xml.substr(from, xml.find('"', from) - from));
        const std::string width = "\" bitsize=\"32\"";
        EXPECT_EQ(xml.compare(xml.find('"', from), width.size(), width), 0) << names.back();
    }
    const std::vector<std::string> want = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7", "r8",
                                           "r9", "r10", "r11", "r12", "sp", "lr", "pc", "xpsr"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(c.ask("g").size(), 8 * want.size());
    c.raw(rsp::frame("k"));  // k has no answer
}

// gdb's M-profile system registers come in a feature of their own after the
// core registers, numbered on from xpsr (16), fetched with `p`.
TEST(Wire, SystemRegistersFollowTheCoreOnesAndStayReadableUnprivileged) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    EXPECT_NE(c.ask("qXfer:features:read:target.xml:0,ffff").find("<xi:include href=\"m-system.xml\"/>"),
              std::string::npos);
    const std::string system = c.ask("qXfer:features:read:m-system.xml:0,ffff");
    ASSERT_FALSE(system.empty());
    EXPECT_EQ(system[0], 'l');
    std::vector<std::string> names;
    const std::string tag = "<reg name=\"";
    for (auto at = system.find(tag); at != std::string::npos; at = system.find(tag, at + 1)) {
        const auto from = at + tag.size();
        names.push_back(system.substr(from, system.find('"', from) - from));
    }
    EXPECT_NE(system.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos) << system;
    EXPECT_EQ(names, (std::vector<std::string>{"msp", "psp", "primask", "basepri", "faultmask", "control"}));

    const std::uint32_t msp = rig.board.read_word(0);
    EXPECT_EQ(c.ask("p11"), rsp::hex_le32(msp)) << "msp is register 17";
    EXPECT_EQ(c.ask("P12=" + rsp::hex_le32(0x20000800)), "OK");  // psp
    EXPECT_EQ(c.ask("P16=" + rsp::hex_le32(3)), "OK");           // control: unprivileged, on PSP
    EXPECT_EQ(c.ask("p16"), rsp::hex_le32(3));
    EXPECT_EQ(c.ask("pd"), rsp::hex_le32(0x20000800)) << "sp is now the process stack";
    // MRS would read these as 0 in unprivileged Thread mode; a debugger does not.
    EXPECT_EQ(c.ask("p11"), rsp::hex_le32(msp));
    EXPECT_EQ(c.ask("P13=" + rsp::hex_le32(1)), "OK");  // primask
    EXPECT_EQ(c.ask("p13"), rsp::hex_le32(1));
    EXPECT_EQ(c.ask("pd"), rsp::hex_le32(0x20000800)) << "and the accesses left the core on PSP";
    c.raw(rsp::frame("k"));
}

// The FPU's registers: d0-d15 and fpscr in the vfp feature, numbered on
// from control (22); gdb makes s0-s31 of the d registers itself.
TEST(Wire, FpRegistersAreTheFpusDoublesAndFpscr) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    EXPECT_NE(c.ask("qXfer:features:read:target.xml:0,ffff").find("<xi:include href=\"vfp.xml\"/>"),
              std::string::npos);
    const std::string vfp = c.ask("qXfer:features:read:vfp.xml:0,ffff");
    EXPECT_NE(vfp.find("<feature name=\"org.gnu.gdb.arm.vfp\">"), std::string::npos) << vfp;
    std::vector<std::string> names;
    const std::string tag = "<reg name=\"";
    for (auto at = vfp.find(tag); at != std::string::npos; at = vfp.find(tag, at + 1)) {
        const auto from = at + tag.size();
        names.push_back(vfp.substr(from, vfp.find('"', from) - from));
    }
    ASSERT_EQ(names.size(), 17u);
    EXPECT_EQ(names.front(), "d0");
    EXPECT_EQ(names[15], "d15");
    EXPECT_EQ(names.back(), "fpscr");
    EXPECT_NE(vfp.find("<reg name=\"d0\" bitsize=\"64\" type=\"ieee_double\"/>"), std::string::npos) << vfp;

    rig.board.set_reg(UC_ARM_REG_S0, 0x3F800000);  // d0's low half
    rig.board.set_reg(UC_ARM_REG_S1, 0x40000000);
    EXPECT_EQ(c.ask("p17"), rsp::hex_le32(0x3F800000) + rsp::hex_le32(0x40000000)) << "d0 is register 23";
    EXPECT_EQ(c.ask("P18=" + rsp::hex_le32(0x11111111) + rsp::hex_le32(0x22222222)), "OK");  // d1
    EXPECT_EQ(c.ask("P18=" + rsp::hex_le32(0x11111111)), "E01") << "a d register is 64 bits";
    EXPECT_EQ(c.ask("P27=" + rsp::hex_le32(0x00C00000)), "OK");  // fpscr, register 39
    EXPECT_EQ(c.ask("p27"), rsp::hex_le32(0x00C00000));
    EXPECT_EQ(c.ask("p28"), "E01") << "nothing after fpscr";
    c.raw(rsp::frame("k"));
    rig.finish();
    EXPECT_EQ(rig.board.reg(UC_ARM_REG_S2), 0x11111111u);
    EXPECT_EQ(rig.board.reg(UC_ARM_REG_S3), 0x22222222u);
    EXPECT_EQ(rig.board.reg(UC_ARM_REG_FPSCR), 0x00C00000u);
}

// ---- registers and memory -------------------------------------------------------------

TEST(State, RegistersAreTheCoresAndWritesLand) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    const std::string g = c.ask("g");
    ASSERT_EQ(g.size(), 17u * 8);
    auto field = [&](unsigned i) { return Word(g.substr(8 * i, 8)); };
    EXPECT_EQ(field(15), Symbol("Reset_Handler")) << "pc, held before the first instruction";
    EXPECT_EQ(field(13), rig.board.read_word(0)) << "sp from the vector table";
    EXPECT_EQ(field(16) & 0x01000000u, 0x01000000u) << "xpsr with the Thumb bit";
    EXPECT_EQ(c.ask("p10"), g.substr(8 * 16, 8)) << "p numbers follow the target description";

    EXPECT_EQ(c.ask("P5=" + rsp::hex_le32(0xCAFEF00D)), "OK");
    EXPECT_EQ(c.ask("p5"), rsp::hex_le32(0xCAFEF00D));
    std::string g2 = c.ask("g");
    g2.replace(8 * 7, 8, rsp::hex_le32(0x01234567));
    EXPECT_EQ(c.ask("G" + g2), "OK");
    EXPECT_EQ(c.ask("p7"), rsp::hex_le32(0x01234567));
    EXPECT_EQ(c.ask("p5"), rsp::hex_le32(0xCAFEF00D));
    EXPECT_EQ(c.ask("p28"), "E01") << "there is no register 40";
    // `set $xpsr = 0`: the M4 runs nothing but Thumb code, so the T bit
    // reads back set (the core itself may keep xPSR without it).
    EXPECT_EQ(c.ask("P10=" + rsp::hex_le32(0)), "OK");
    EXPECT_EQ(c.ask("p10"), rsp::hex_le32(0x01000000));
    EXPECT_EQ(Word(c.ask("g").substr(8 * 16, 8)), 0x01000000u);
    c.raw(rsp::frame("k"));  // k has no answer
    rig.finish();
    EXPECT_EQ(rig.board.reg(UC_ARM_REG_R7), 0x01234567u);
}

TEST(State, MemoryReadsWritesAndItsEdges) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    const std::uint32_t heap = 0x20000000;
    EXPECT_EQ(c.ask("M20000000,4:0badf00d"), "OK");
    EXPECT_EQ(c.ask("m20000000,4"), "0badf00d");

    // Binary data with every byte the framing cares about, 0x03 included: it
    // is data here, not an interrupt.
    const std::string data = std::string("a$#}*") + '\x03' + "z";
    EXPECT_EQ(c.ask("X20000010,7:" + rsp::escape(data)), "OK");
    EXPECT_EQ(Unhex(c.ask("m20000010,7")), data);
    EXPECT_EQ(c.ask("X20000010,0:"), "OK") << "gdb probes X this way";
    EXPECT_EQ(c.ask("M20000000,4:0bad"), "E01") << "length and data disagree";

    EXPECT_EQ(c.ask("m30000000,4")[0], 'E') << "unmapped";
    EXPECT_EQ(c.ask("m2003fffe,4").size(), 4u) << "a read past the end of RAM gives what is there";
    // Flash as linked: the vector table's first word is the initial SP.
    EXPECT_EQ(Word(c.ask("m0,4")), rig.board.read_word(0));
    // Breakpoints are the board's, not patched into the image.
    const std::string before = c.ask("m320,4");
    EXPECT_EQ(c.ask("Z0,320,2"), "OK");
    EXPECT_EQ(c.ask("m320,4"), before);
    c.raw(rsp::frame("k"));  // k has no answer
    rig.finish();
    EXPECT_EQ(rig.board.read_word(heap), 0x0df0ad0bu);
}

// gdb's reads at reset, with USART0's clock still off: a watched TXDATA's
// value, the SCB as x/4x reads it, an unmodelled block.  They are the
// debugger's, not the firmware's, so the board says nothing of them, and the
// SCB's registers are read as words, as the core reads them.
TEST(State, TheDebuggersReadsGetNoFirmwareDiagnostics) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(c.ask("m40010034,1"), "00") << "TXDATA with the clock off";
    EXPECT_EQ(c.ask("me000ed00,10").substr(0, 8), rsp::hex_le32(0x410FC241)) << "CPUID";
    EXPECT_EQ(c.ask("me000ed90,4").size(), 8u) << "the MPU, a block without a model";
    EXPECT_EQ(c.ask("M40010034,1:41"), "OK") << "TXDATA written, clock off";
    c.raw(rsp::frame("k"));  // k has no answer
    rig.finish();
    std::string said;
    for (const sim::Warning& w : rig.board.warnings()) said += w.block + ": " + w.message + "\n";
    EXPECT_EQ(said, "");
}

// ---- running ------------------------------------------------------------------------

struct BreakCase {
    const char* name;
    const char* insert;  // Z0 or Z1
    const char* says;
};

void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class Breakpoints : public ::testing::TestWithParam<BreakCase> {};

TEST_P(Breakpoints, StopBeforeTheInstructionThenStepAndRemove) {
    const BreakCase& bc = GetParam();
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    char z[32];
    std::snprintf(z, sizeof z, "%s,%x,2", bc.insert, Symbol("function"));
    ASSERT_EQ(c.ask(z), "OK");
    EXPECT_EQ(c.ask("c"), std::string("T05") + bc.says + "thread:p1.1;");
    EXPECT_EQ(Pc(c), Symbol("function"));
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(42)) << "function has not run yet";
    EXPECT_EQ(c.ask("p0"), rsp::hex_le32(0x20001000)) << "the reference is n's address";

    // A step from the breakpoint executes one instruction (push {r4, lr}).
    EXPECT_EQ(c.ask("s"), "T05thread:p1.1;");
    EXPECT_EQ(Pc(c), Symbol("function") + 2);
    EXPECT_EQ(c.ask("vCont;s:1"), "T05thread:p1.1;");
    EXPECT_EQ(Pc(c), Symbol("function") + 4);

    z[0] = 'z';
    ASSERT_EQ(c.ask(z), "OK");
    EXPECT_EQ(c.ask("vCont;c"), "T05thread:p1.1;") << "no breakpoint is left, so the firmware ran to its end";
    EXPECT_NE(c.console.find("halted in an endless loop"), std::string::npos) << c.console;
    c.raw(rsp::frame("k"));  // k has no answer
}

INSTANTIATE_TEST_SUITE_P(Kinds, Breakpoints,
                         ::testing::Values(BreakCase{"software", "Z0", "swbreak:;"},
                                           BreakCase{"hardware", "Z1", "hwbreak:;"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WatchCase {
    const char* name;
    char z;             // '2' write, '3' read, '4' access
    const char* reply;  // the stop reason gdb reads
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class Watchpoints : public ::testing::TestWithParam<WatchCase> {};

// main stores ReadInt's result into n first, and reads it back later: a read
// watchpoint stops later than a write one, an access one where the write does.
TEST_P(Watchpoints, StopRightAfterTheAccessWithTheAddress) {
    const WatchCase& wc = GetParam();
    auto stop_pc = [](char z) {
        Rig rig(TypeFortyTwo);
        rig.start();
        Client c(rig.server.port());
        const std::string insert = std::string("Z") + z + ",20001000,4";
        EXPECT_EQ(c.ask(insert), "OK");
        const std::string reply = c.ask("c");
        const std::uint32_t pc = Pc(c);
        EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(42)) << "the store has happened";
        c.raw(rsp::frame("k"));  // k has no answer
        return std::pair{reply, pc};
    };
    const auto [reply, pc] = stop_pc(wc.z);
    EXPECT_EQ(reply, std::string("T05") + wc.reply + ":20001000;thread:p1.1;");
    const std::uint32_t main = Symbol("main"), end = Symbol("function") + 0x20;
    EXPECT_TRUE((pc >= main && pc < main + 0x50) || (pc >= Symbol("function") && pc < end)) << std::hex << pc;
    const std::uint32_t write_pc = stop_pc('2').second;
    if (wc.z == '3') {
        EXPECT_GT(pc, write_pc);
    } else {
        EXPECT_EQ(pc, write_pc);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Watchpoints,
                         ::testing::Values(WatchCase{"write", '2', "watch"}, WatchCase{"read", '3', "rwatch"},
                                           WatchCase{"access", '4', "awatch"}),
                         [](const auto& info) { return std::string(info.param.name); });


// A write watchpoint on USART0 TXDATA works through the model: the core stops
// right after each byte's store, in WriteChar, with the byte in r0.
TEST(PeripheralWatchpoints, TxdataStopsAtEachByteSent) {
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    const std::uint32_t txdata = sim::Usart::kBase + sim::Usart::kTxdata;
    char z[32];
    std::snprintf(z, sizeof z, "Z2,%x,1", txdata);
    ASSERT_EQ(c.ask(z), "OK");
    const elf::Symbol* write_char = Firmware().symbol("WriteChar");
    ASSERT_NE(write_char, nullptr);
    const std::uint32_t from = write_char->value & ~1u, to = from + write_char->size;
    const std::string prompt = "Enter a number: ";
    for (const char byte : prompt) {
        char reply[48];
        std::snprintf(reply, sizeof reply, "T05watch:%x;thread:p1.1;", txdata);
        ASSERT_EQ(c.ask("c"), reply);
        const std::uint32_t pc = Pc(c);
        EXPECT_TRUE(pc > from && pc < to) << std::hex << pc;
        EXPECT_EQ(Word(c.ask("p0")) & 0xFF, static_cast<unsigned char>(byte));
    }
    z[0] = 'z';
    ASSERT_EQ(c.ask(z), "OK");
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;") << "no watchpoint is left: the dialogue runs to its end";
    EXPECT_NE(rig.board.output().find("After  calling function: n = 47"), std::string::npos);
    c.raw(rsp::frame("k"));  // k has no answer
}

// What can work is taken; what cannot is refused, so that gdb says it could
// not insert it rather than waiting for a stop that never comes.
struct WatchRequest {
    const char* name;
    const char* packet;
    const char* reply;
    const char* logged = "";  // what the server says of a refusal
};

void PrintTo(const WatchRequest& w, std::ostream* os) { *os << w.name; }

class WatchRequests : public ::testing::TestWithParam<WatchRequest> {};

TEST_P(WatchRequests, AreTakenOrRefused) {
    Rig rig;
    std::string log;
    rig.server.set_log([&log](const std::string& line) { log += line + "\n"; });
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(c.ask(GetParam().packet), GetParam().reply);
    c.raw(rsp::frame("k"));  // k has no answer
    rig.finish();
    EXPECT_NE(log.find(GetParam().logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Places, WatchRequests,
    ::testing::Values(WatchRequest{"write_ram", "Z2,20001000,4", "OK"},
                      WatchRequest{"read_peripheral", "Z3,4001001c,1", "OK"},        // USART0 RXDATA
                      WatchRequest{"access_peripheral", "Z4,400e4090,4", "OK"},      // CMU STATUS
                      WatchRequest{"read_flash", "Z3,300,4", "OK"},                  // the prompts are read from flash
                      WatchRequest{"write_flash", "Z2,300,4", "E01"},                // a store there faults instead
                      WatchRequest{"access_flash", "Z4,300,4", "OK"},                // its reads can fire
                      WatchRequest{"unmapped", "Z3,30000000,4", "E01",
                                   "refused: nothing is mapped at 0x30000000..0x30000003 for the core"},
                      WatchRequest{"past_the_top_of_the_address_space", "Z4,ffffffff,2", "E01",
                                   "refused: 2 bytes from 0xFFFFFFFF run past the end of the address space"},
                      WatchRequest{"past_the_end_of_ram", "Z2,2003fffe,4", "E01"},
                      WatchRequest{"unmodelled_peripheral", "Z2,40020000,4", "E01"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read watchpoint on a peripheral word fires on the register the firmware
// polls (USART0 IF, read as a byte at 0x40010040) and not on the words just
// below and above it: the range's end is exclusive.
struct NeighbourCase {
    const char* name;
    std::uint32_t address;
    bool fires;
};

void PrintTo(const NeighbourCase& c, std::ostream* os) { *os << c.name; }

class PeripheralWatchRange : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(PeripheralWatchRange, FiresOnlyOnItsOwnBytes) {
    const NeighbourCase& nc = GetParam();
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    char z[32];
    std::snprintf(z, sizeof z, "Z3,%x,4", nc.address);
    ASSERT_EQ(c.ask(z), "OK");
    const std::string reply = c.ask("c");
    if (nc.fires) {
        char want[48];
        std::snprintf(want, sizeof want, "T05rwatch:%x;thread:p1.1;", nc.address);
        EXPECT_EQ(reply, want);
    } else {
        EXPECT_EQ(reply, "T05thread:p1.1;") << "the firmware polls IF throughout the dialogue";
        EXPECT_NE(c.console.find("halted in an endless loop"), std::string::npos) << c.console;
    }
    c.raw(rsp::frame("k"));  // k has no answer
}

INSTANTIATE_TEST_SUITE_P(UsartIf, PeripheralWatchRange,
                         ::testing::Values(NeighbourCase{"word_below", 0x4001003C, false},
                                           NeighbourCase{"the_register", 0x40010040, true},
                                           NeighbourCase{"word_above", 0x40010044, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeripheralWatchpoints, AReadWatchOnFlashStopsWhereThePromptIsRead) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    const std::uint32_t prompt = Firmware().address_of("prompt1");
    char z[32];
    std::snprintf(z, sizeof z, "Z3,%x,1", prompt);
    ASSERT_EQ(c.ask(z), "OK");
    char reply[48];
    std::snprintf(reply, sizeof reply, "T05rwatch:%x;thread:p1.1;", prompt);
    EXPECT_EQ(c.ask("c"), reply);
    const elf::Symbol* write_string = Firmware().symbol_at(Pc(c));
    ASSERT_NE(write_string, nullptr);
    EXPECT_EQ(write_string->name, "WriteString");
    c.raw(rsp::frame("k"));  // k has no answer
}

// Packets sent while the core runs wait for the stop; an interrupt behind
// them is seen at once, and they are answered after its stop reply, with
// nothing more from the client (no acks, as gdb runs).
TEST(Interrupt, BehindPacketsSentWhileTheCoreRunsStopsIt) {
    Rig rig(BusyMain);
    rig.start();
    Client c(rig.server.port());
    ASSERT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.no_ack = true;
    c.raw(rsp::frame("c"));
    EXPECT_EQ(c.byte(200), -1) << "the loop has no end to report";
    c.raw(rsp::frame("qC") + rsp::frame("p0") + "\x03");
    EXPECT_EQ(c.packet(), "T02thread:p1.1;");
    EXPECT_EQ(c.packet(), "QCp1.1");
    EXPECT_EQ(c.packet().size(), 8u) << "r0";
    c.raw(rsp::frame("k"));  // k has no answer
    ASSERT_TRUE(rig.ends_within(std::chrono::seconds(5)));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

TEST(Interrupt, StopsABusyCoreAndItResumes) {
    Rig rig(BusyMain);
    rig.start();
    Client c(rig.server.port());
    std::uint32_t last = 0;
    for (int round = 0; round < 2; ++round) {
        c.raw(rsp::frame("c"));
        EXPECT_EQ(c.byte(), '+');
        EXPECT_EQ(c.byte(100), -1) << "the loop has no end to report";
        c.raw("\x03");
        EXPECT_EQ(c.packet(), "T02thread:p1.1;");
        const std::uint32_t pc = Pc(c);
        EXPECT_TRUE(pc == Symbol("main") || pc == Symbol("main") + 2) << std::hex << pc;
        const std::uint32_t r0 = Word(c.ask("p0"));
        EXPECT_GT(r0, last) << "round " << round << ": the loop ran";
        last = r0;
    }
    c.raw(rsp::frame("k"));  // k has no answer
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// ---- stepping ------------------------------------------------------------------------

// A step is its one instruction, also when the host's look is due at its
// first block boundary and asks for a stop there (as the host loop does
// while the debugger holds the core): from reset on, every step adds one.
TEST(Steps, EachStepRunsItsInstructionWhateverTheLookAsks) {
    Board board(Firmware());
    board.set_periodic([&board] { board.request_stop(); }, 1);
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t before = board.instructions();
        const std::uint32_t pc = board.pc();
        const sim::RunResult r = board.step();
        EXPECT_EQ(r.end, sim::End::Breakpoint) << "step " << i << " at " << std::hex << pc;
        ASSERT_EQ(board.instructions(), before + 1) << "step " << i << " at " << std::hex << pc;
    }
}

// Where the board stands before an instruction, by whatever route it got
// there: the cycle the instruction starts, every one before it done with
// the flash wait states of the words they were fetched from, and the idle
// time a polling loop waits out before it already skipped.  From power-on
// through the LFXO's wait into main: stepped one instruction at a time (the
// reference), stopped at a breakpoint's first hit, stepped back one at a
// time from there, stepped forward again, and moved to by count.
TEST(Steps, OneCycleForOnePointWhateverTheRoute) {
    struct Point {
        std::uint64_t count;
        sim::Cycles cycles;
        std::uint32_t pc;
        bool operator==(const Point&) const = default;
    };
    constexpr int kSteps = 80;
    const auto here = [](const Board& b) { return Point{b.instructions(), b.now(), b.pc()}; };
    Board board(Firmware());
    sim::replay::History history(board);
    std::vector<Point> stepped{here(board)};
    for (int i = 0; i < kSteps; ++i) {
        board.step();
        stepped.push_back(here(board));
    }
    ASSERT_GT(stepped.back().cycles, 19'000'000u) << "the steps went through the LFXO's wait";
    ASSERT_EQ(stepped.back().count, static_cast<std::uint64_t>(kSteps));

    using Route = std::function<std::vector<Point>()>;
    const std::pair<const char*, Route> routes[] = {
        {"a breakpoint's first hit",
         [&] {
             std::vector<Point> seen;
             for (const Point& p : stepped) {
                 if (std::find_if(stepped.begin(), stepped.end(), [&](const Point& q) { return q.pc == p.pc; })->count !=
                     p.count) {
                     continue;  // the first hit is an earlier point
                 }
                 Board fresh(Firmware());
                 fresh.add_breakpoint(p.pc);
                 if (p.count != 0) fresh.run();
                 seen.push_back(here(fresh));
             }
             return seen;
         }},
        {"back one at a time",
         [&] {
             std::vector<Point> seen;
             for (int i = 0; i < kSteps; ++i) {
                 history.step_back();
                 seen.push_back(here(board));
             }
             return seen;
         }},
        {"forward one at a time",
         [&] {
             std::vector<Point> seen;
             for (int i = 0; i < kSteps; ++i) {
                 history.step_forward();
                 seen.push_back(here(board));
             }
             return seen;
         }},
        {"moved to by count",
         [&] {
             std::vector<Point> seen;
             for (std::uint64_t n = kSteps; n-- > 0;) {
                 history.go_to_count(n);
                 seen.push_back(here(board));
             }
             return seen;
         }},
    };
    for (const auto& [name, route] : routes) {
        const std::vector<Point> seen = route();
        EXPECT_FALSE(seen.empty()) << name;
        for (const Point& p : seen) {
            ASSERT_LE(p.count, static_cast<std::uint64_t>(kSteps)) << name;
            const Point& want = stepped[p.count];
            EXPECT_EQ(p, want) << name << ": instruction " << p.count << " at " << std::hex << p.pc << std::dec
                               << " stands at cycle " << p.cycles << ", stepped at " << want.cycles << " (pc "
                               << std::hex << want.pc << ")";
        }
    }
}

struct RangeCase {
    const char* name;
    std::uint32_t from, to;  // offsets in function
    std::uint32_t stop;      // where it stops
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeSteps : public ::testing::TestWithParam<RangeCase> {};

// vCont;r runs from the PC until it leaves [from, to): function's code is
// push, ldr, adds, str (the store to n), ldr, bl WriteString.
TEST_P(RangeSteps, StopAtTheFirstInstructionOutside) {
    const RangeCase& rc = GetParam();
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    const std::uint32_t f = Symbol("function");
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", f);
    ASSERT_EQ(c.ask(z), "OK");
    ASSERT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    z[0] = 'z';
    ASSERT_EQ(c.ask(z), "OK");
    // To the range's start, one instruction at a time.
    while (Pc(c) < f + rc.from) ASSERT_EQ(c.ask("s"), "T05thread:p1.1;");
    char r[48];
    std::snprintf(r, sizeof r, "vCont;r%x,%x:p1.1", f + rc.from, f + rc.to);
    EXPECT_EQ(c.ask(r), "T05thread:p1.1;");
    EXPECT_EQ(Pc(c), rc.stop == 0 ? Symbol("WriteString") : f + rc.stop);
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(rc.stop > 6 || rc.stop == 0 ? 47 : 42)) << "the store to n";
    c.raw(rsp::frame("k"));  // k has no answer
}

INSTANTIATE_TEST_SUITE_P(Ranges, RangeSteps,
                         ::testing::Values(RangeCase{"straight_line", 0, 6, 6},
                                           RangeCase{"through_the_store", 4, 8, 8},
                                           RangeCase{"a_call_leaves_it", 8, 0x0E, 0},
                                           RangeCase{"empty_is_one_step", 6, 6, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// A range step that does not end is a run: the interrupt stops it.
TEST(RangeSteps, OneThatGoesOnIsInterrupted) {
    Rig rig(BusyMain);
    rig.start();
    Client c(rig.server.port());
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", Symbol("main"));
    ASSERT_EQ(c.ask(z), "OK");
    ASSERT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    z[0] = 'z';
    ASSERT_EQ(c.ask(z), "OK");
    char r[48];
    std::snprintf(r, sizeof r, "vCont;r%x,%x:p1.1", Symbol("main"), Symbol("main") + 4);
    c.raw(rsp::frame(r));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.byte(200), -1) << "the loop never leaves the range";
    c.raw("\x03");
    EXPECT_EQ(c.packet(), "T02thread:p1.1;");
    const std::uint32_t pc = Pc(c);
    EXPECT_TRUE(pc == Symbol("main") || pc == Symbol("main") + 2) << std::hex << pc;
    EXPECT_GT(Word(c.ask("p0")), 1000u) << "the loop ran";
    c.raw(rsp::frame("k"));  // k has no answer
}

// gdb sends its interrupt while it waits for a step's reply, and steps on
// until it hears SIGINT: an interrupt just before or just after a step's
// packet makes that step's stop SIGINT's, its instruction done.
TEST(Steps, AnInterruptBesideAStepIsItsStop) {
    for (const std::string& order : {"\x03" + rsp::frame("s"), rsp::frame("s") + "\x03"}) {
        Rig rig;
        rig.start();
        Client c(rig.server.port());
        const std::uint32_t pc = Pc(c);
        c.raw(order);
        EXPECT_EQ(c.packet(), "T02thread:p1.1;") << (order[0] == '\x03' ? "before" : "after");
        EXPECT_EQ(Pc(c), pc + 2) << "the step was done";
        EXPECT_EQ(c.ask("s"), "T05thread:p1.1;") << "the interrupt was answered once";
        c.raw(rsp::frame("k"));  // k has no answer
    }
}

// A live terminal on a pipe: while the firmware waits for it under `c`, the
// server waits for the terminal and for the debugger at once.
class LiveTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(pipe_), 0);
        rig.board.set_live_input(true);
        rig.host.fd = pipe_[0];
        rig.host.read = [this]() {
            char buf[64];
            const ssize_t got = ::read(pipe_[0], buf, sizeof buf);
            if (got <= 0) return sim::HostInput::Event::Ended;
            rig.board.type_live(std::string(buf, static_cast<std::size_t>(got)));
            return sim::HostInput::Event::Typed;
        };
        Prepare();
        rig.start();
    }
    virtual void Prepare() {}
    void TearDown() override {
        rig.finish();
        ::close(pipe_[0]);
        if (pipe_[1] >= 0) ::close(pipe_[1]);
    }
    void type(const std::string& s) { ASSERT_EQ(::write(pipe_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void hang_up() {
        ::close(pipe_[1]);
        pipe_[1] = -1;
    }
    Rig rig;
    int pipe_[2] = {-1, -1};
};

TEST_F(LiveTerminal, InterruptWhileWaitingThenTypingGoesOn) {
    Client c(rig.server.port());
    c.raw(rsp::frame("c"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.byte(200), -1) << "the firmware waits for the terminal";
    c.raw("\x03");
    EXPECT_EQ(c.packet(), "T02thread:p1.1;");
    const std::uint32_t pc = Pc(c);
    EXPECT_GE(pc, Symbol("ReadChar"));
    EXPECT_LT(pc, Symbol("ReadChar") + 0x1C);
    EXPECT_EQ(rig.board.output(), "Enter a number: ");

    // Typed while the core is held: it waits in the pipe until `c`.
    type("42\r");
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", Symbol("function"));
    ASSERT_EQ(c.ask(z), "OK");
    EXPECT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(42));
    c.raw(rsp::frame("k"));  // k has no answer
}

TEST_F(LiveTerminal, EndOfInputIsAStopWithTheReason) {
    Client c(rig.server.port());
    hang_up();
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
    EXPECT_NE(c.console.find("waiting for input at"), std::string::npos) << c.console;
    EXPECT_NE(c.console.find("(ReadChar+"), std::string::npos) << c.console;
    EXPECT_NE(c.console.find("and the input has ended"), std::string::npos) << c.console;
    c.raw(rsp::frame("k"));  // k has no answer
}

// The run's history, and the server's own messages.
class LiveTerminalWithHistory : public LiveTerminal {
  protected:
    void Prepare() override {
        rig.server.set_history(&history);
        rig.server.set_log([this](const std::string& line) { log += line + "\n"; });
    }
    sim::replay::History history{rig.board};
    std::string log;  // the server's thread's until the rig has finished
};

// Typed while the board stands in its past and gdb waits for nothing: what
// the history says of it goes to the simulator's own messages.  An O packet
// then would be taken for the reply to gdb's next request, and every reply
// after it would be one behind.
TEST_F(LiveTerminalWithHistory, TypingInThePastSendsGdbNothingUnasked) {
    Client c(rig.server.port());
    type("42\r");
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", Symbol("function"));
    ASSERT_EQ(c.ask(z), "OK");
    ASSERT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    ASSERT_EQ(c.ask("bs"), "T05thread:p1.1;");
    type("7");
    EXPECT_EQ(c.byte(500), -1) << "a packet no request asked for";
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(42));
    EXPECT_EQ(c.console, "");
    // While a monitor command waits for its reply, its words go to gdb.
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("history")), "OK");
    EXPECT_NE(c.console.find("the board is back at cycle"), std::string::npos) << c.console;
    c.raw(rsp::frame("k"));  // k has no answer
    rig.finish();
    EXPECT_NE(log.find("the board is back in its recorded history; what the terminal sends waits"), std::string::npos)
        << log;
}

// ---- the end of the firmware, and of the session ----------------------------------------

TEST(Ends, HaltIsAStopThatSaysWhereAndTheServerStays) {
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(c.ask("m40010040,4"), rsp::hex_le32(0)) << "USART0 IF with its clock still off";
    for (int i = 0; i < 2; ++i) {
        c.console.clear();
        EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
        EXPECT_NE(c.console.find("efr32sim: halted in an endless loop at 0x"), std::string::npos) << c.console;
        EXPECT_NE(c.console.find("(main+"), std::string::npos) << c.console;
        EXPECT_EQ(c.ask("?"), "T05thread:p1.1;");
    }
    // Through the model: TXC and TXBL once the last byte has gone out.
    EXPECT_EQ(c.ask("m40010040,4"), rsp::hex_le32(0x3));
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(47));
    c.raw(rsp::frame("k"));  // k has no answer
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

TEST(Ends, MonitorResetKeepsRam) {
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    c.ask("c");
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("reset")), "OK");
    EXPECT_NE(c.console.find("warm reset"), std::string::npos) << c.console;
    EXPECT_EQ(Pc(c), Symbol("Reset_Handler"));
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(47));
    c.console.clear();
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("frobnicate")), "OK");
    EXPECT_NE(c.console.find("unknown monitor command"), std::string::npos) << c.console;
    c.raw(rsp::frame("k"));  // k has no answer
}

// The cycles of the console's "... reached at ... after N cycles".
sim::Cycles CyclesRun(const std::string& console) {
    const auto after = console.rfind(" after ");
    return after == std::string::npos ? 0 : std::stoull(console.substr(after + 7));
}

// --max-cycles is each run's own: after a `monitor reset` the firmware runs
// its whole budget again, counted from the reset, as after --warm-resets.
// The demo waits a second of the chip's for the LFXO, far past the budget.
TEST(Ends, MonitorResetGivesTheNextRunABudgetOfItsOwn) {
    constexpr sim::Cycles kBudget = 1'000'000;
    Rig rig({}, kBudget);
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
    EXPECT_NE(c.console.find("efr32sim: --max-cycles 1000000 reached at "), std::string::npos) << c.console;
    const sim::Cycles first = CyclesRun(c.console);
    EXPECT_GE(first, kBudget) << c.console;
    EXPECT_LT(first, kBudget + 1000) << c.console;

    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("reset")), "OK");
    c.console.clear();
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
    EXPECT_NE(c.console.find("efr32sim: --max-cycles 1000000 reached at "), std::string::npos) << c.console;
    EXPECT_NE(Pc(c), Symbol("Reset_Handler")) << "the run after the reset did not start";
    const sim::Cycles second = CyclesRun(c.console);
    EXPECT_GE(second, first + kBudget) << c.console;
    EXPECT_LT(second, first + kBudget + 1000) << c.console;
    EXPECT_NE(c.console.find("(" + std::to_string(second - first) + " since the last warm reset)"), std::string::npos)
        << c.console;
    c.raw(rsp::frame("k"));  // k has no answer
}
// ---- monitor end: the firmware's end for a program to read -----------------------

// `monitor end`'s lines as key -> value.
std::map<std::string, std::string> EndFields(Client& c) {
    c.console.clear();
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("end")), "OK");
    std::map<std::string, std::string> fields;
    std::size_t from = 0;
    for (std::size_t nl; (nl = c.console.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = c.console.substr(from, nl - from);
        const auto eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << "not key=value: " << line;
        if (eq == std::string::npos) continue;
        EXPECT_EQ(fields.count(line.substr(0, eq)), 0u) << "twice: " << line;
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(from, c.console.size()) << "a line without its end: " << c.console;
    return fields;
}

void Patch16(Board& b, std::uint32_t address, std::uint16_t halfword) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(halfword), static_cast<std::uint8_t>(halfword >> 8)};
    ASSERT_TRUE(b.write_memory(address, bytes, 2));
}

// main replaced by a loop that reads CMU STATUS (0x400E4090) for ever: the
// oscillators are all settled by then, so it never changes.
void PollsCmuStatus(Board& b) {
    const std::uint32_t at = Symbol("main");
    const std::uint32_t literal = ((at + 4) & ~3u) + 4;  // the first word after the loop ldr can reach
    Patch16(b, at, 0x4801);                               // ldr r0, [pc, #4]
    Patch16(b, at + 2, 0x6801);                           // ldr r1, [r0]
    Patch16(b, at + 4, 0xE7FD);                           // b.n at + 2
    const std::uint8_t status[4] = {0x90, 0x40, 0x0E, 0x40};
    ASSERT_TRUE(b.write_memory(literal, status, 4));
}

// The number typed, then `function` begins with `insn`.
std::function<void(Board&)> FunctionStartsWith(std::uint16_t insn) {
    return [insn](Board& b) {
        Patch16(b, Symbol("function"), insn);
        b.input({sim::InputChunk::When::WhenWaiting, 0, false, "1\r"});
    };
}

struct EndCase {
    const char* name;
    std::function<void(Board&)> prepare;
    sim::Cycles budget;
    const char* end;    // monitor end's end=
    const char* input;  // its input=, or nullptr for none
    const char* in;     // the function the board ends in
};

class MonitorEnd : public ::testing::TestWithParam<EndCase> {};

// Each end the board reaches, as a program reads it: the kind, the PC and
// where it is, the cycles, and the sentence gdb was told, whole.
TEST_P(MonitorEnd, SaysTheEndInKeyValueLines) {
    const EndCase& e = GetParam();
    Rig rig(e.prepare, e.budget);
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(EndFields(c), (std::map<std::string, std::string>{{"end", "none"}})) << "before any run";
    c.console.clear();
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
    const std::string said = c.console;
    ASSERT_EQ(said.rfind("efr32sim: ", 0), 0u) << said;
    ASSERT_EQ(said.back(), '\n') << said;

    const auto fields = EndFields(c);
    EXPECT_EQ(fields.at("end"), e.end) << c.console;
    if (e.input != nullptr) {
        EXPECT_EQ(fields.at("input"), e.input) << c.console;
    } else {
        EXPECT_EQ(fields.count("input"), 0u) << c.console;
    }
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", Pc(c));
    EXPECT_EQ(fields.at("pc"), pc);
    EXPECT_EQ(fields.at("where").rfind(e.in, 0), 0u) << fields.at("where");
    EXPECT_EQ(fields.at("message"), said.substr(10, said.size() - 11)) << "the sentence gdb heard";
    EXPECT_NE(fields.at("message").find("(" + fields.at("where") + ")"), std::string::npos) << c.console;
    const sim::Cycles cycles = std::stoull(fields.at("cycles"));
    EXPECT_GT(cycles, 0u);
    if (e.budget != kMaxCycles) {
        EXPECT_EQ(cycles, CyclesRun(said));
    }
    EXPECT_EQ(fields.size(), e.input != nullptr ? 6u : 5u) << c.console;
    EXPECT_EQ(EndFields(c), fields) << "asked again, the same";
    c.raw(rsp::frame("k"));  // k has no answer
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MonitorEnd,
    ::testing::Values(EndCase{"halted", TypeFortyTwo, kMaxCycles, "halted", nullptr, "main"},
                      EndCase{"input_ended", {}, kMaxCycles, "waiting-for-input", "ended", "ReadChar"},
                      EndCase{"stuck", PollsCmuStatus, kMaxCycles, "stuck", nullptr, "main"},
                      EndCase{"asleep", FunctionStartsWith(0xBF30), kMaxCycles, "asleep", nullptr, "function"},  // WFI
                      EndCase{"faulted", FunctionStartsWith(0xDE00), kMaxCycles, "faulted", nullptr, "Default_Handler"},  // UDF #0
                      EndCase{"cycle_limit", {}, 1000, "cycle-limit", nullptr, "Reset_Handler"}),
    [](const auto& info) { return std::string(info.param.name); });

// The end lasts while the board stands there: a stop that is no end, a
// reset or a move in the history makes it none.
TEST(MonitorEndLasts, UntilTheBoardMoves) {
    Rig rig([](Board& b) {
        TypeFortyTwo(b);
        Patch16(b, Symbol("function"), 0xBF30);  // WFI: asleep in function, after the number
    });
    sim::replay::History history{rig.board};
    rig.server.set_history(&history);
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
    EXPECT_EQ(EndFields(c).at("end"), "asleep");
    EXPECT_EQ(c.ask("bs"), "T05thread:p1.1;") << "a step back";
    EXPECT_EQ(EndFields(c).at("end"), "none");
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;") << "on to the present, and the same end";
    EXPECT_EQ(EndFields(c).at("end"), "asleep");
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("goto 1000")), "OK");
    EXPECT_EQ(EndFields(c).at("end"), "none");
    EXPECT_EQ(c.ask("c"), "T05thread:p1.1;");
    EXPECT_EQ(EndFields(c).at("end"), "asleep");
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex("reset")), "OK");
    EXPECT_EQ(EndFields(c).at("end"), "none");
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", Symbol("main"));
    ASSERT_EQ(c.ask(z), "OK");
    EXPECT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    EXPECT_EQ(EndFields(c).at("end"), "none") << "a breakpoint is no end";
    c.raw(rsp::frame("k"));  // k has no answer
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// ---- monitor help: made from the commands' table ----------------------------------

// Every command the README's gdb section documents is in the table, and help
// lists each of the table's with its words; each of them is one the server
// runs, not one it calls unknown.
TEST(MonitorHelp, ListsEveryCommandAndEachIsKnown) {
    std::set<std::string> names;
    for (const auto& m : GdbServer::monitor_commands()) names.insert(std::string(m.name));
    EXPECT_EQ(names, (std::set<std::string>{"reset", "history", "goto", "timeline", "end", "help"}));

    Rig rig;
    rig.start();
    Client c(rig.server.port());
    for (const char* help : {"help", ""}) {
        c.console.clear();
        EXPECT_EQ(c.ask("qRcmd," + rsp::hex(help)), "OK");
        ASSERT_EQ(c.console.rfind("efr32sim monitor commands:\n", 0), 0u) << c.console;
        for (const auto& m : GdbServer::monitor_commands()) {
            const std::string label = std::string(m.name) + (m.arguments.empty() ? "" : " " + std::string(m.arguments));
            const auto at = c.console.find("\n  " + label + " ");
            ASSERT_NE(at, std::string::npos) << label << " missing from\n" << c.console;
            const auto eol = c.console.find('\n', at + 1);
            EXPECT_NE(c.console.substr(at, eol - at).find(std::string(m.help)), std::string::npos) << c.console;
        }
        EXPECT_EQ(std::count(c.console.begin(), c.console.end(), '\n'),
                  static_cast<std::ptrdiff_t>(GdbServer::monitor_commands().size() + 1))
            << c.console;
    }
    for (const auto& m : GdbServer::monitor_commands()) {
        const std::string command = std::string(m.name) + (m.arguments.empty() ? "" : " 0");
        c.console.clear();
        EXPECT_EQ(c.ask("qRcmd," + rsp::hex(command)), "OK") << command;
        EXPECT_EQ(c.console.find("unknown monitor command"), std::string::npos) << command << ": " << c.console;
    }
    for (const char* unknown : {"goto", "help me", "ende", "reset now"}) {
        c.console.clear();
        EXPECT_EQ(c.ask("qRcmd," + rsp::hex(unknown)), "OK") << unknown;
        EXPECT_EQ(c.console, "efr32sim: unknown monitor command \"" + std::string(unknown) + "\" (try: monitor help)\n");
    }
    c.raw(rsp::frame("k"));  // k has no answer
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// ---- the codec, against bytes written out by hand ---------------------------------

TEST(Codec, FramesWithTheModulo256ChecksumInLowerCaseHex) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "$#00"},
        {"OK", "$OK#9a"},
        {"T05thread:p1.1;", "$T05thread:p1.1;#a6"},
        {"qSupported:multiprocess+", "$qSupported:multiprocess+#c6"},
        {"\xff\xff", "$\xff\xff#fe"},  // the sum wraps
    };
    for (const auto& [payload, wire] : cases) {
        EXPECT_EQ(rsp::frame(payload), wire);
        const auto p = rsp::packet_at(wire, 0);
        ASSERT_TRUE(p.has_value()) << wire;
        EXPECT_TRUE(p->intact) << wire;
        EXPECT_EQ(p->payload, payload);
        EXPECT_EQ(p->end, wire.size());
    }
}

TEST(Codec, EscapesTheFourFramingBytesAndNoOther) {
    // '$' 0x24, '#' 0x23, '}' 0x7d, '*' 0x2a, each as '}' and the byte XOR 0x20.
    EXPECT_EQ(rsp::escape("a$b#c}d*e"), std::string("a}\x04" "b}\x03" "c}]d}\x0a" "e"));
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const std::string escaped = rsp::escape(all);
    EXPECT_EQ(escaped.size(), all.size() + 4) << "0x03 and the rest go as they are";
    EXPECT_EQ(escaped.find_first_of("$#*"), std::string::npos);
    const auto back = rsp::unescape(escaped);
    EXPECT_EQ(std::string(back.begin(), back.end()), all);
    const auto hash = rsp::unescape("}\x03");
    EXPECT_EQ(std::string(hash.begin(), hash.end()), "#");
    const auto trailing = rsp::unescape("ab}");
    EXPECT_EQ(std::string(trailing.begin(), trailing.end()), "ab}") << "an escape with nothing after it";
}

TEST(Codec, APacketIsCompleteOnceItsChecksumHasComeAndIntactWhenItMatches) {
    struct Case {
        std::string in;
        std::size_t at;
        bool complete, intact;
        std::string payload;
    };
    const Case cases[] = {
        {"+$OK#9a", 1, true, true, "OK"},
        {"$OK#9A", 0, true, true, "OK"},  // either case
        {"$OK#9", 0, false, false, ""},
        {"$OK#", 0, false, false, ""},
        {"$OK", 0, false, false, ""},
        {"$OK#00", 0, true, false, "OK"},
        {"$OK#zz", 0, true, false, "OK"},
        {"$m0,4#fd$?#3f", 0, true, true, "m0,4"},
        {"$m0,4#fd$?#3f", 8, true, true, "?"},
        // An escaped '#' is data: the packet ends at the first raw one.
        {"$X0,1:}\x03#" + std::string(1, "0123456789abcdef"[rsp::checksum("X0,1:}\x03") >> 4]) +
             "0123456789abcdef"[rsp::checksum("X0,1:}\x03") & 15],
         0, true, true, "X0,1:}\x03"},
    };
    for (const Case& k : cases) {
        const auto p = rsp::packet_at(k.in, k.at);
        ASSERT_EQ(p.has_value(), k.complete) << k.in;
        if (!p) continue;
        EXPECT_EQ(p->intact, k.intact) << k.in;
        EXPECT_EQ(p->payload, k.payload) << k.in;
        EXPECT_EQ(p->begin, k.at);
        EXPECT_EQ(p->end, k.at + k.payload.size() + 4) << k.in;
    }
    EXPECT_EQ(rsp::checksum("X0,1:}\x03"), 0x9F);
}

TEST(Codec, HexBytesWordsAndNumbers) {
    EXPECT_EQ(rsp::hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(rsp::unhex("007FfF"), (std::vector<std::uint8_t>{0x00, 0x7F, 0xFF}));
    EXPECT_EQ(rsp::unhex(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(rsp::unhex("abc").has_value()) << "odd length";
    EXPECT_FALSE(rsp::unhex("0g").has_value());
    EXPECT_EQ(rsp::hex_le32(0x12345678), "78563412");
    EXPECT_EQ(rsp::unhex_le32("78563412"), 0x12345678u);
    EXPECT_EQ(rsp::unhex_le32("ffffffff"), 0xFFFFFFFFu);
    EXPECT_FALSE(rsp::unhex_le32("785634").has_value());
    EXPECT_FALSE(rsp::unhex_le32("7856341200").has_value());
    EXPECT_EQ(rsp::hex_number("20000000"), 0x20000000u);
    EXPECT_EQ(rsp::hex_number("Ff"), 0xFFu);
    EXPECT_FALSE(rsp::hex_number("").has_value());
    EXPECT_FALSE(rsp::hex_number("1g").has_value());
    EXPECT_FALSE(rsp::hex_number("-1").has_value());
    EXPECT_FALSE(rsp::hex_number("100000000").has_value()) << "past 32 bits";
}


TEST(Ends, DetachLeavesNoBreakpointBehind) {
    Rig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,2", Symbol("function"));
    ASSERT_EQ(c.ask(z), "OK");
    ASSERT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    // function's store into n is still to come.
    ASSERT_EQ(c.ask("Z2,20001000,4"), "OK");
    EXPECT_EQ(c.ask("D"), "OK");
    EXPECT_EQ(rig.finish(), Rig::How::Ended);
    EXPECT_EQ(rig.end->result.end, sim::End::Halted) << rig.end->result.message;
    EXPECT_NE(rig.board.output().find("After  calling function: n = 47"), std::string::npos) << rig.board.output();
}

TEST(Ends, ADebuggerThatGoesAwayMidRunLetsGo) {
    Rig rig(BusyMain);
    rig.start();
    {
        Client c(rig.server.port());
        c.raw(rsp::frame("c"));
        EXPECT_EQ(c.byte(), '+');
    }
    // The firmware runs on without it, until the signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.stop();
    EXPECT_EQ(rig.finish(), Rig::How::Signal);
    EXPECT_FALSE(rig.server.attached());
    EXPECT_EQ(rig.end->doing, sim::HostLoop::Doing::Running);
}

TEST(Ends, ASignalWhileTheDebuggerHoldsTheCoreEndsTheLoop) {
    Rig rig;
    rig.start();
    Client c(rig.server.port());
    EXPECT_EQ(c.ask("qC"), "QCp1.1");
    rig.stop();
    EXPECT_EQ(rig.finish(), Rig::How::Signal);
    EXPECT_EQ(rig.end->signal, SIGTERM);
    EXPECT_EQ(rig.end->doing, sim::HostLoop::Doing::HeldByDebugger);
}

// ---- who may connect ----------------------------------------------------------------------

TEST(Listen, LoopbackOnlyAndOneDebuggerAtATime) {
    Rig rig;
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockname(rig.server.listen_fd(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), rig.server.port());
    EXPECT_NE(rig.server.port(), 0);

    // Every other address of this machine refuses the port.
    ifaddrs* ifs = nullptr;
    ASSERT_EQ(::getifaddrs(&ifs), 0);
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in a = *reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a.sin_addr.s_addr) >> 24) == 127) continue;
        a.sin_port = htons(rig.server.port());
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i->ifa_name;
        EXPECT_EQ(errno, ECONNREFUSED) << i->ifa_name;
        ::close(fd);
    }
    ::freeifaddrs(ifs);

    rig.start();
    Client first(rig.server.port());
    EXPECT_EQ(first.ask("qC"), "QCp1.1");
    Client second(rig.server.port());
    ASSERT_TRUE(second.connected());  // the backlog takes it; the server then closes it
    second.no_ack = true;  // nothing sent back to a closed connection
    EXPECT_EQ(second.byte(), '+');
    EXPECT_EQ(second.packet(), "E.efr32sim: another debugger is attached; one at a time") << "turned away, with why";
    EXPECT_EQ(second.byte(), -2) << "and the connection closed";
    EXPECT_EQ(first.ask("qC"), "QCp1.1") << "the first one is still served";
    first.raw(rsp::frame("k"));
}

// While the first one lets a busy core run, a second is told at once, not
// left in the backlog until the core stops.
TEST(Listen, ASecondDebuggerWhileTheCoreRunsIsTurnedAwayAtOnce) {
    Rig rig(BusyMain);
    rig.start();
    Client first(rig.server.port());
    first.raw(rsp::frame("c"));
    EXPECT_EQ(first.byte(), '+');
    Client second(rig.server.port());
    ASSERT_TRUE(second.connected());
    second.no_ack = true;
    EXPECT_EQ(second.byte(500), '+') << "answered within half a second";
    EXPECT_EQ(second.packet(), "E.efr32sim: another debugger is attached; one at a time");
    EXPECT_EQ(second.byte(500), -2);
    first.raw("\x03");
    EXPECT_EQ(first.packet(), "T02thread:p1.1;") << "the first still holds the core";
    first.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// What the first `?` hears: SIGTRAP for a core that has not run its first
// instruction (held for the debugger, or for a terminal program to open the
// pseudo-terminal), SIGINT for firmware the attach stopped.
TEST(Listen, TheFirstStopSaysWhetherTheCoreHasRun) {
    using Hold = Rig::Hold;
    const std::pair<Hold, const char*> cases[] = {
        {Hold::ForDebugger, "T05thread:p1.1;"},
        {Hold::ForTerminal, "T05thread:p1.1;"},
        {Hold::None, "T02thread:p1.1;"},
    };
    for (const auto& [hold, stop] : cases) {
        Rig rig(BusyMain);
        rig.start(hold);
        Client c(rig.server.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.ask("?"), stop) << static_cast<int>(hold);
        if (hold != Hold::None) {
            EXPECT_EQ(Pc(c), Symbol("Reset_Handler")) << static_cast<int>(hold);
        }
        c.raw(rsp::frame("k"));  // k has no answer
        EXPECT_EQ(rig.finish(), Rig::How::Killed);
    }
}

// A debugger that goes away and comes back at once, as scripted sessions
// and IDEs do, is taken again every time, never reset: its old
// connection's end is read before the new one is judged a second debugger.
TEST(Listen, AQuickReconnectIsTakenEveryTime) {
    Rig rig(BusyMain);
    rig.start();
    for (int round = 0; round < 20; ++round) {
        Client c(rig.server.port());
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.ask("qC"), "QCp1.1") << "round " << round;
    }
    Client last(rig.server.port());
    EXPECT_EQ(last.ask("qC"), "QCp1.1");
    last.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

}  // namespace

// ---- going back in time ---------------------------------------------------------------------

namespace history_tests {

using sim::replay::History;

// The first checkpoint only: every move back replays from the start.
History::Config Sparse() {
    History::Config c;
    c.work_between = 1e9;
    return c;
}

// The rig with its run recorded, as efr32sim --gdb keeps it.
class RecordedRig : public Rig {
  public:
    explicit RecordedRig(std::function<void(Board&)> prepare, History::Config config = {})
        : Rig(std::move(prepare)), history(board, config) {
        server.set_history(&history);
    }
    ~RecordedRig() {
        stop();
        finish();  // the loop is done with the history before it goes
    }
    History history;
};

std::string Monitor(Client& c, const std::string& command) {
    c.console.clear();
    EXPECT_EQ(c.ask("qRcmd," + rsp::hex(command)), "OK") << command;
    return c.console;
}

// The present's cycle, from `monitor history`.
sim::Cycles Present(Client& c) {
    const std::string words = Monitor(c, "history");
    const auto to = words.find(" to cycle ");
    return to == std::string::npos ? 0 : std::stoull(words.substr(to + 10));
}

// A long move back hears the debugger's interrupt and ends where it got to,
// as an interrupted run does.
TEST(History, AnInterruptedReplayStopsWithSigint) {
    RecordedRig rig(BusyMain, Sparse());
    rig.start();
    Client c(rig.server.port());
    c.raw(rsp::frame("c"));
    EXPECT_EQ(c.byte(), '+');
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    c.raw("\x03");
    ASSERT_EQ(c.packet(), "T02thread:p1.1;");
    // No breakpoint: back to the start, through all of the run again.
    c.raw(rsp::frame("bc"));
    EXPECT_EQ(c.byte(), '+');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.raw("\x03");
    EXPECT_EQ(c.packet(), "T02thread:p1.1;");
    EXPECT_NE(Monitor(c, "history").find("the board is back at cycle"), std::string::npos) << c.console;
    EXPECT_NE(Pc(c), 0u);
    c.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);
}

// monitor history counts its checkpoints in words: one checkpoint, or
// several checkpoints.
TEST(History, MonitorHistoryCountsItsCheckpoints) {
    RecordedRig rig(TypeFortyTwo, Sparse());
    rig.start();
    Client c(rig.server.port());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(c.ask("s"), "T05thread:p1.1;");
    const std::string one = Monitor(c, "history");
    EXPECT_NE(one.find("; 1 checkpoint ("), std::string::npos) << one;
    c.raw(rsp::frame("k"));
    EXPECT_EQ(rig.finish(), Rig::How::Killed);

    RecordedRig busy(BusyMain);  // a checkpoint every 5 ms of the host's work
    busy.start();
    Client d(busy.server.port());
    d.raw(rsp::frame("c"));
    EXPECT_EQ(d.byte(), '+');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.raw("\x03");
    ASSERT_EQ(d.packet(), "T02thread:p1.1;");
    const std::string several = Monitor(d, "history");
    const auto semi = several.find("; ");
    ASSERT_NE(semi, std::string::npos) << several;
    const auto count = std::stoul(several.substr(several.find("; ", semi + 2) + 2));
    EXPECT_GT(count, 1u) << several;
    EXPECT_NE(several.find(std::to_string(count) + " checkpoints ("), std::string::npos) << several;
    d.raw(rsp::frame("k"));
    EXPECT_EQ(busy.finish(), Rig::How::Killed);
}

// monitor goto takes a decimal cycle and nothing else.
TEST(History, GotoRefusesWhatIsNotACycle) {
    RecordedRig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(c.ask("s"), "T05thread:p1.1;");
    for (const char* junk : {"goto 12x", "goto ", "goto x12", "goto 1 2", "goto -1", "goto +5", "goto 0x10",
                             "goto 99999999999999999999999"}) {
        const std::string said = Monitor(c, junk);
        EXPECT_NE(said.find("monitor goto takes a cycle of the history, a decimal number"), std::string::npos)
            << junk << ": " << said;
        EXPECT_NE(Monitor(c, "history").find("the board is at the present"), std::string::npos)
            << junk << ": " << c.console;
    }
    c.raw(rsp::frame("k"));
}

// A goto that lands where the present's instruction count is, but in the
// past: a step from there executes the instruction, at the present.
TEST(History, AStepFromAGotoAtThePresentsCountMoves) {
    RecordedRig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    char at[32];
    std::snprintf(at, sizeof at, "%x,2", Symbol("function"));
    ASSERT_EQ(c.ask(std::string("Z0,") + at), "OK");
    ASSERT_EQ(c.ask("c"), "T05swbreak:;thread:p1.1;");
    ASSERT_EQ(c.ask(std::string("z0,") + at), "OK");
    // Recorded after the run, at the present: the goto stops before it.
    ASSERT_EQ(c.ask("m40010000,4").size(), 8u);
    const sim::Cycles present = Present(c);
    ASSERT_GT(present, 1u);
    const std::uint32_t pc = Pc(c);
    const std::string words = Monitor(c, "goto " + std::to_string(present - 1));
    ASSERT_NE(words.find("the board is back at cycle " + std::to_string(present)), std::string::npos)
        << "the first stop at or after the cycle before the present is the run's end: " << words;
    EXPECT_EQ(Pc(c), pc);
    EXPECT_EQ(c.ask("s"), "T05thread:p1.1;");
    EXPECT_NE(Pc(c), pc) << "the step executed an instruction";
    EXPECT_GT(Present(c), present);
    EXPECT_NE(c.console.find("the board is at the present"), std::string::npos) << c.console;
    c.raw(rsp::frame("k"));
}

// A move whose replay does not do what the recording did is no stop: gdb
// hears an error, and the board is at the present.
TEST(History, AFailedMoveIsAnErrorNotAStop) {
    RecordedRig rig(TypeFortyTwo, Sparse());
    rig.start();
    Client c(rig.server.port());
    ASSERT_EQ(c.ask("c").substr(0, 3), "T05");
    const std::string end = c.ask("?");
    // The firmware as it ran no longer is: function adds 6, not 5 (adds r4, #6).
    const std::uint8_t adds6[2] = {0x06, 0x34};
    std::uint8_t was[2] = {};
    ASSERT_TRUE(rig.board.core().read(Symbol("function") + 4, was, 2));
    ASSERT_EQ(was[0], 0x05) << "adds r4, #5 at function+4";
    ASSERT_TRUE(rig.board.core().write(Symbol("function") + 4, adds6, 2));
    c.console.clear();
    const std::string reply = c.ask("bs");
    EXPECT_EQ(reply.rfind("E.efr32sim: going back in time went wrong", 0), 0u) << reply;
    EXPECT_NE(c.console.find("going back in time went wrong"), std::string::npos) << c.console;
    EXPECT_EQ(c.ask("?"), end) << "the board is where it was, at the present";
    EXPECT_NE(Monitor(c, "history").find("the board is at the present"), std::string::npos) << c.console;
    c.raw(rsp::frame("k"));
}

// In the past, a write and a typed byte get their notices on the
// simulator's terminal: in answer to an access, console output would be
// taken for the answer.
TEST(History, NoticesInThePastAreNoAnswerToAnAccess) {
    RecordedRig rig(TypeFortyTwo);
    rig.start();
    Client c(rig.server.port());
    ASSERT_EQ(c.ask("c").substr(0, 3), "T05");
    ASSERT_EQ(c.ask("bs"), "T05thread:p1.1;");
    c.console.clear();
    EXPECT_EQ(c.ask("M20001000,4:05000000"), "OK");
    EXPECT_EQ(c.ask("m20001000,4"), rsp::hex_le32(5));
    EXPECT_EQ(c.ask("P0=05000000"), "OK");
    EXPECT_EQ(c.console, "") << "no console output in answer to an access";
    c.raw(rsp::frame("k"));
}

}  // namespace history_tests
