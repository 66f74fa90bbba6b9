// The simulated bus, met through LD_PRELOAD as the listener meets it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/can.h>
#include <linux/can/j1939.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_files.h"

namespace
{

// A received message as the tests compare it: PGN and source from the sender record, and the count
// the receive returned. It keeps no destination, so PDU1_ALL and PDU1_OTHER compare equal and are
// told apart by position only.
struct message {
    uint32_t pgn;
    unsigned source;
    long length;
    bool operator==(const message &) const = default;
};

// Lets gtest print a message as {pgn, source, length} when an expectation fails.
std::ostream &operator<<(std::ostream &out, const message &m)
{
    return out << "{" << m.pgn << ", " << m.source << ", " << m.length << "}";
}

// A handler that does nothing; unlike SIG_IGN it leaves the signal delivered, so it can end a
// blocked receive when installed without SA_RESTART.
void ignore_signal(int) {}

// Counted in signal handlers, hence volatile sig_atomic_t; each is reset where its handler is
// installed.
volatile sig_atomic_t sigterms = 0;
volatile sig_atomic_t alarms = 0;

void count_sigterm(int)
{
    sigterms = sigterms + 1;
}

void count_alarm(int)
{
    alarms = alarms + 1;
}

// The end of a feed raises SIGTERM; a handler without restart turns it into EINTR here.
void arm_sigterm()
{
    struct sigaction action {
    };
    action.sa_handler = count_sigterm;
    // sa_flags stays 0 from the value-initialisation, so SA_RESTART is off and the receive the end
    // interrupts returns -1 with EINTR instead of being restarted.
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    // Reset after the handler is in place, so a later count covers this arming alone.
    sigterms = 0;
}

// SIGALRM in `ms`, with a handler without restart, to end a receive that would block for ever.
void alarm_in(int ms)
{
    struct sigaction action {
    };
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarms = 0;

    // it_interval stays zero, so the timer fires once. Only tv_usec is set, which keeps ms below
    // 1000 as setitimer requires; the tests pass 50 and 100.
    itimerval timer{};
    timer.it_value.tv_usec = ms * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// The process id keeps parallel runs apart: pid 4242 and 'feed.log' give
// /tmp/n2k-sim-test-4242-feed.log.
std::string temp_path(const char *name)
{
    return std::string("/tmp/n2k-sim-test-") + std::to_string(getpid()) + "-" + name;
}

void use_feed(const std::string &text)
{
    // Every call overwrites the same path and points N2K_SIM_FEED at it; the tests write it before
    // opening the socket that is to read it.
    std::string path = temp_path("feed.log");
    write_file(path, text);
    setenv("N2K_SIM_FEED", path.c_str(), 1);
}

// A 24-byte record in the layout the family-39 tests use: length byte 24 at 0, family 39 at 1,
// interface index at 4, PGN at 16, address 0xFF at 20, and zeros elsewhere, the NAME at 8
// included. Both integers are copied in host byte order.
std::vector<uint8_t> freebsd_record(uint32_t index, uint32_t pgn)
{
    std::vector<uint8_t> record(24, 0);
    record[0] = 24;
    record[1] = 39;
    std::memcpy(&record[4], &index, 4);
    std::memcpy(&record[16], &pgn, 4);
    record[20] = 0xFF;
    return record;
}

// Filled through sockaddr_can, whose j1939 member puts the PGN at 16 and the address at 20 just as
// the FreeBSD record does, so receive_all reads both kinds of sender the same way.
std::vector<uint8_t> linux_record(uint32_t index, uint32_t pgn)
{
    sockaddr_can address;
    std::memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    address.can_addr.j1939.pgn = pgn;
    address.can_addr.j1939.addr = J1939_NO_ADDR;
    std::vector<uint8_t> record(sizeof address);
    std::memcpy(record.data(), &address, sizeof address);
    return record;
}

// What open_linux sets before bind; address is written to byte 20 of the bind record and stays
// J1939_NO_ADDR unless a case claims an address.
struct linux_options {
    bool broadcast = false;
    bool promiscuous = false;
    std::vector<j1939_filter> filters;
    uint8_t address = J1939_NO_ADDR;
};

// EXPECT rather than ASSERT, since gtest's ASSERT returns from the function and cannot do so in
// one that returns a value; a failure is recorded and the descriptor returned all the same.
int open_freebsd(uint32_t pgn)
{
    int fd = socket(39, SOCK_DGRAM, 7);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> record = freebsd_record(if_nametoindex("can0"), pgn);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24), 0) << strerror(errno);
    return fd;
}

int open_linux(uint32_t pgn, const linux_options &options)
{
    // Each option is set only when asked and always before bind, so the case with none shows what
    // a bare bound socket receives.
    int fd = socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
    EXPECT_GE(fd, 0);
    int on = 1;
    if (options.broadcast) {
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
    }
    if (options.promiscuous) {
        EXPECT_EQ(setsockopt(fd, SOL_CAN_J1939, SO_J1939_PROMISC, &on, sizeof on), 0);
    }
    if (!options.filters.empty()) {
        auto size = static_cast<socklen_t>(options.filters.size() * sizeof(j1939_filter));
        EXPECT_EQ(setsockopt(fd, SOL_CAN_J1939, SO_J1939_FILTER, options.filters.data(), size), 0);
    }
    std::vector<uint8_t> record = linux_record(if_nametoindex("can0"), pgn);
    record[20] = options.address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24), 0) << strerror(errno);
    return fd;
}

// The two calls a program may receive with; the bus must treat them alike.
enum receive_call { RECVFROM, RECVMSG };

// Looped over by the tests that must hold for either call.
const receive_call BOTH_CALLS[] = {RECVFROM, RECVMSG};

const char *call_name(receive_call call)
{
    return call == RECVFROM ? "recvfrom" : "recvmsg";
}

// One receive through `call`; recvmsg gets room for every control message and hands its name
// length back through `length`, as recvfrom does.
ssize_t receive_through(receive_call call, int fd, void *buffer, size_t size, int flags,
                        uint8_t *sender, socklen_t *length)
{
    if (call == RECVFROM)
        return recvfrom(fd, buffer, size, flags, reinterpret_cast<sockaddr *>(sender), length);

    iovec part{buffer, size};
    // Aligned for cmsghdr; the control messages written here are not read back.
    alignas(cmsghdr) uint8_t control[256];
    msghdr header{};
    header.msg_name = sender;
    // A null length means no room for a sender, as with recvfrom.
    header.msg_namelen = length != nullptr ? *length : 0;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &header, flags);
    // recvmsg reports the sender length in msg_namelen; copying it back lets callers check it as
    // they would after recvfrom.
    if (length != nullptr)
        *length = header.msg_namelen;
    return n;
}

// Everything delivered until the end of the feed.
std::vector<message> receive_all(int fd, receive_call call = RECVFROM)
{
    // Receives until a call fails, which must be EINTR from the SIGTERM the feed's end raises,
    // then closes fd; SetUp's arm_sigterm is what turns that SIGTERM into a failed receive instead
    // of the end of the process. PGN and source are read from bytes 16 and 20, where both record
    // layouts keep them.
    std::vector<message> got;
    static uint8_t buffer[4096];
    for (;;) {
        uint8_t sender[24] = {};
        socklen_t length = sizeof sender;
        ssize_t n = receive_through(call, fd, buffer, sizeof buffer, 0, sender, &length);
        if (n < 0) {
            // Anything but EINTR is a test failure; the loop stops either way, so it cannot spin
            // on a bus that keeps failing.
            EXPECT_EQ(errno, EINTR);
            break;
        }
        uint32_t pgn;
        std::memcpy(&pgn, sender + 16, 4);
        got.push_back({pgn, sender[20], n});
    }
    close(fd);
    return got;
}

// Only five of the ten lines are J1939 messages of can0: those at 1.0 to 1.3 and 1.9. With no
// directive, parse_feed ends the feed after the last line, which raises the SIGTERM that stops
// receive_all.
const char TRAFFIC[] = "(1.0) can0 09F20083#0102\n"   // PDU2 127488 from 131
                       "(1.1) can0 18EAFF45#00EE00\n" // PDU1 59904 to all, from 69
                       "(1.2) can0 18EA2345#00EE00\n" // PDU1 59904 to 0x23, from 69
                       "(1.3) can0 18002301#AA\n"     // PDU1 PGN 0 to 0x23, from 1
                       "(1.4) can1 09F20084#01\n"     // another interface
                       "(1.5) can0 123#0102\n"        // 11-bit
                       "(1.6) can0 09F20083#R\n"      // remote
                       "(1.7) can0 09F20083##1AABB\n" // CAN FD
                       "(1.8) can0 20000004#0000\n"   // error frame
                       "(1.9) can0 0DF50B05#@9\n";    // PDU2 128267 from 5, 9 bytes

// The five messages of TRAFFIC as receive_all reports them; DEPTH's length 9 comes from the '@9'
// generated payload.
const message PDU2 = {127488, 131, 2};
const message PDU1_ALL = {59904, 69, 3};
const message PDU1_OTHER = {59904, 69, 3};
const message PGN0 = {0, 1, 1};
const message DEPTH = {128267, 5, 9};

class SimBus : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Each test starts alike: SIGTERM counted, every optional N2K_SIM_ variable removed so a
        // value left by an earlier test cannot carry over, and TRAFFIC as the feed.
        arm_sigterm();
        for (const char *name :
             {"N2K_SIM_LOG", "N2K_SIM_PACE", "N2K_SIM_INTERFACES", "N2K_SIM_FAIL_SOCKET",
              "N2K_SIM_FAIL_BIND", "N2K_SIM_FAIL_SETSOCKOPT", "N2K_SIM_RAISE_AT_BIND",
              "N2K_SIM_QUEUE", "N2K_SIM_RCVBUF_MAX", "N2K_SIM_UNPRIVILEGED",
              "N2K_SIM_FAIL_GETSOCKOPT"})
            unsetenv(name);
        use_feed(TRAFFIC);
    }
};

} // namespace

// A FreeBSD socket bound to PGN 0 receives every can0 message, PDU1 to another address included;
// bound to 59904 it keeps that PGN alone, and bound to 0xFFFFFFFF it receives nothing before the
// end.
TEST_F(SimBus, FreeBsdSplitsIdentifiersAndFiltersByPgn)
{
    EXPECT_EQ(receive_all(open_freebsd(0)),
              (std::vector<message>{PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}));
    EXPECT_EQ(receive_all(open_freebsd(59904)), (std::vector<message>{PDU1_ALL, PDU1_OTHER}));
    EXPECT_EQ(receive_all(open_freebsd(0xFFFFFFFF)), (std::vector<message>{}));
}

TEST_F(SimBus, LinuxNeedsItsOptions)
{
    // Each filter sets just the fields it tests; value-initialisation leaves the rest at a zero
    // value under a zero mask, which matches anything.
    j1939_filter only_59904{};
    only_59904.pgn = 59904;
    only_59904.pgn_mask = ~0u;
    j1939_filter no_pgn{};
    no_pgn.pgn = 0xFFFFFFFF;
    no_pgn.pgn_mask = ~0u;
    // The pattern carries a low byte of 0xFF, but the mask 0x3FF00 leaves that byte out, so 59904
    // still matches.
    j1939_filter low_bits_masked{};
    low_bits_masked.pgn = 59904 | 0xFF;
    low_bits_masked.pgn_mask = 0x3FF00;
    j1939_filter from_69{};
    from_69.addr = 69;
    from_69.addr_mask = 0xFF;
    // Mask 0xF0 compares the high nibble only: sources 0x80 to 0x8F pass, and of TRAFFIC's senders
    // only 131, which is 0x83, is among them.
    j1939_filter from_0x8x{};
    from_0x8x.addr = 0x85;
    from_0x8x.addr_mask = 0xF0;
    j1939_filter named{};
    named.name = 1;
    named.name_mask = ~0ull;
    // A NAME under mask 0, so the NAME takes no part in the match.
    j1939_filter named_unmasked{};
    named_unmasked.name = 1;
    j1939_filter only_pgn0{};
    only_pgn0.pgn_mask = J1939_PGN_MAX;
    j1939_filter from_5 = from_69;
    from_5.addr = 5;

    // Reading the cases: broadcast admits PDU2 and PDU1 to 0xFF, an own address admits PDU1 sent
    // to it, promiscuous admits everything and overrides a bound PGN, a bound PGN other than
    // J1939_NO_PGN keeps that PGN alone, and filters then keep what any one of them matches.
    struct {
        const char *what;
        uint32_t pgn;
        linux_options options;
        std::vector<message> expected;
    } cases[] = {
        {"no options", J1939_NO_PGN, {false, false, {}, J1939_NO_ADDR}, {}},
        {"broadcast only", J1939_NO_PGN, {true, false, {}, J1939_NO_ADDR}, {PDU2, PDU1_ALL, DEPTH}},
        {"promiscuous only",
         J1939_NO_PGN,
         {false, true, {}, J1939_NO_ADDR},
         {PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}},
        {"both",
         J1939_NO_PGN,
         {true, true, {}, J1939_NO_ADDR},
         {PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}},
        {"bind PGN 0 is PGN 0 only", 0, {true, false, {}, J1939_NO_ADDR}, {}},
        {"bind PGN 0 with promiscuous is off",
         0,
         {true, true, {}, J1939_NO_ADDR},
         {PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}},
        {"bind PGN filters broadcasts", 127488, {true, false, {}, J1939_NO_ADDR}, {PDU2}},
        {"bind PGN 0 on an own address", 0, {false, false, {}, 0x23}, {PGN0}},
        {"own address, nothing else", J1939_NO_PGN, {false, false, {}, 0x23}, {PDU1_OTHER, PGN0}},
        {"socket filter",
         J1939_NO_PGN,
         {true, true, {only_59904}, J1939_NO_ADDR},
         {PDU1_ALL, PDU1_OTHER}},
        {"socket filter without promiscuous",
         J1939_NO_PGN,
         {true, false, {only_59904}, J1939_NO_ADDR},
         {PDU1_ALL}},
        {"socket filter that is no PGN", J1939_NO_PGN, {true, true, {no_pgn}, J1939_NO_ADDR}, {}},
        {"the pattern is masked when set",
         J1939_NO_PGN,
         {true, true, {low_bits_masked}, J1939_NO_ADDR},
         {PDU1_ALL, PDU1_OTHER}},
        {"source address",
         J1939_NO_PGN,
         {true, true, {from_69}, J1939_NO_ADDR},
         {PDU1_ALL, PDU1_OTHER}},
        {"source address under a mask",
         J1939_NO_PGN,
         {true, true, {from_0x8x}, J1939_NO_ADDR},
         {PDU2}},
        {"a NAME no sender has", J1939_NO_PGN, {true, true, {named}, J1939_NO_ADDR}, {}},
        {"a NAME under a zero mask",
         J1939_NO_PGN,
         {true, true, {named_unmasked}, J1939_NO_ADDR},
         {PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}},
        {"any of two filters",
         J1939_NO_PGN,
         {true, true, {only_pgn0, from_5}, J1939_NO_ADDR},
         {PGN0, DEPTH}},
    };
    // Each case opens a new socket, which reads the feed from its first line; receive_all closes
    // it again.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receive_all(open_linux(c.pgn, c.options)), c.expected);
    }
}

// Index 100 is can0 in the simulated table; the loopback is a real interface, not one of the bus,
// so bind answers ENODEV. 0xEA23 has format 0xEA, below 240, yet a low byte set, which the Linux
// bind refuses.
TEST_F(SimBus, BindChecks)
{
    struct {
        const char *what;
        int family;
        std::vector<uint8_t> record;
        int error;
    } cases[] = {
        {"FreeBSD, loopback", 39, freebsd_record(if_nametoindex("lo"), 0), ENODEV},
        {"FreeBSD, index 0", 39, freebsd_record(0, 0), ENODEV},
        {"FreeBSD, wrong length byte", 39,
         [] {
             auto r = freebsd_record(100, 0);
             r[0] = 16;
             return r;
         }(),
         EINVAL},
        {"FreeBSD, an address", 39,
         [] {
             auto r = freebsd_record(100, 0);
             r[20] = 0x23;
             return r;
         }(),
         EINVAL},
        {"Linux, loopback", AF_CAN, linux_record(if_nametoindex("lo"), J1939_NO_PGN), ENODEV},
        {"Linux, PDU1 PGN with a low byte", AF_CAN, linux_record(100, 0xEA23), EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = socket(c.family, SOCK_DGRAM, 7);
        ASSERT_GE(fd, 0);
        // Cleared so the check sees what bind set rather than a value left from earlier.
        errno = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(c.record.data())),
                       static_cast<socklen_t>(c.record.size())),
                  -1);
        EXPECT_EQ(errno, c.error);
        close(fd);
    }
}

// A message longer than the buffer is cut to it and the rest dropped; the sender length comes
// back shorter than the record, and a short length is honoured on the next receive.
TEST_F(SimBus, TruncationAndSenderLength)
{
    // '@4097' generates one byte more than the 4096-byte buffer; byte i is i % 256, so the last
    // byte received is 4095 % 256 = 255.
    use_feed("(1.0) can0 09F20083#@4097\n(1.1) can0 09F20083#@3\n");
    int fd = open_freebsd(0);

    static uint8_t buffer[4096];
    uint8_t sender[24];
    std::memset(sender, 0xEE, sizeof sender);
    socklen_t length = sizeof sender;
    EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length),
              4096);
    EXPECT_EQ(buffer[4095], 4095 % 256);
    // The sender length comes back below 24 and is passed on unchanged to the next receive.
    EXPECT_LT(length, 24u);

    std::memset(sender, 0xEE, sizeof sender);
    EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length),
              3);
    // The length passed in was the shorter one handed back, so byte 16 of the record must keep its
    // 0xEE.
    EXPECT_EQ(sender[16], 0xEE) << "wrote past the length it was given";
    close(fd);
}

TEST_F(SimBus, InjectedErrorsAndFlags)
{
    use_feed("!error ENETDOWN\n!error EINTR\n");
    int fd = open_freebsd(0);
    uint8_t buffer[8];
    // MSG_PEEK is refused before any item is taken, so both injected errors still come, one per
    // receive, in feed order.
    EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, MSG_PEEK, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENETDOWN);
    EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINTR);
    close(fd);
}

TEST_F(SimBus, TransmissionIsLogged)
{
    std::string log = temp_path("bus.log");
    // Removed first so that text from an earlier run cannot satisfy the search.
    std::remove(log.c_str());
    setenv("N2K_SIM_LOG", log.c_str(), 1);
    use_feed("!wait\n");
    int fd = open_freebsd(0);
    // The write is logged as a 'transmit' line carrying its byte count.
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    unsetenv("N2K_SIM_LOG");

    std::string text = read_file_or_empty(log);
    EXPECT_NE(text.find("\ntransmit 5\n"), std::string::npos) << text;
}

// A blocked receive is a real system call: a handler installed with SA_RESTART does not end it,
// one installed without does.
TEST_F(SimBus, OnlyAHandlerWithoutRestartInterruptsTheReceive)
{
    use_feed("!wait\n");
    for (receive_call call : BOTH_CALLS) {
        SCOPED_TRACE(call_name(call));
        // The pipe tells the parent that the child has its socket before the parent starts
        // watching it.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // In the child, SIGUSR1 gets SA_RESTART and SIGUSR2 does not; it then blocks in a receive
        // on a feed that only waits, and exits 0 only if that receive ends with EINTR.
        if (child == 0) {
            struct sigaction action {
            };
            action.sa_handler = ignore_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(SIGUSR1, &action, nullptr);
            action.sa_flags = 0;
            sigaction(SIGUSR2, &action, nullptr);
            int fd = open_freebsd(0);
            // Exit codes 2 and 1 set a failed pipe write apart from a wrong receive result.
            if (write(ready[1], "r", 1) != 1)
                _exit(2);
            uint8_t buffer[8];
            ssize_t n = receive_through(call, fd, buffer, sizeof buffer, 0, nullptr, nullptr);
            if (n < 0 && errno == EINTR)
                _exit(0);
            std::fprintf(stderr, "receive gave %zd, errno %d\n", n, errno);
            _exit(1);
        }

        // Reads the first field of /proc/<pid>/syscall every 5 ms, up to 2000 times or about 10 s,
        // until the child sits in one of the two system-call numbers compared.
        auto blocked = [child] {
            for (int i = 0; i < 2000; i++) {
                std::ifstream in("/proc/" + std::to_string(child) + "/syscall");
                int number = -1;
                in >> number;
                if (number == 47 || number == 45)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        };
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_TRUE(blocked());
        kill(child, SIGUSR1);
        // 100 ms for SIGUSR1 to take effect; WNOHANG then returns 0 only if the child has not
        // exited, meaning its receive was restarted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0)
            << "SA_RESTART let the receive end: " << status;
        // Back in the receive, which shows it restarted rather than returned.
        ASSERT_TRUE(blocked());
        // SIGUSR2 has no SA_RESTART, so the receive returns EINTR and the child exits 0.
        kill(child, SIGUSR2);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

namespace
{

// Feed text for size bytes with byte i equal to i % 256, the same bytes '@size' generates, written
// as uppercase hex pairs: 3 gives '000102'.
std::string hex_pattern(size_t size)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; i++) {
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned>(i % 256));
        text += pair;
    }
    return text;
}

// recvfrom with a full 24-byte sender record whose contents are thrown away.
ssize_t receive(int fd, uint8_t *buffer, size_t size)
{
    uint8_t sender[24];
    socklen_t length = sizeof sender;
    return recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr *>(sender), &length);
}

std::string start_log()
{
    // Removed first so only this test's lines are in it.
    std::string path = temp_path("events.log");
    std::remove(path.c_str());
    setenv("N2K_SIM_LOG", path.c_str(), 1);
    return path;
}

// status is the raw waitpid status, to be read through WIFEXITED and WEXITSTATUS.
struct probe_run {
    int status;
    std::string out;
    std::string err;
};

// Runs the probe, which is built without the bus, under this process's LD_PRELOAD.
probe_run run_probe(const std::vector<std::string> &args, bool close_stdout)
{
    std::string out_path = temp_path("probe.out");
    std::string err_path = temp_path("probe.err");
    pid_t child = fork();
    if (child == 0) {
        // The child's output goes to files the parent reads after waitpid.
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // Closing descriptor 1 after the redirection leaves it free, so the probe's socket takes
        // 1.
        if (close_stdout)
            close(1);
        std::vector<char *> argv{const_cast<char *>(SIM_PROBE_PATH)};
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(SIM_PROBE_PATH, argv.data());
        // execv returns only on failure; 127 then, and 126 for a failed redirection, keep those
        // apart from the probe's own exit codes.
        _exit(127);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return {status, read_file_or_empty(out_path), read_file_or_empty(err_path)};
}

} // namespace

// Each identifier becomes a one-byte frame; the FreeBSD socket bound to PGN 0 must receive all
// eight, and the Linux socket with broadcast alone only those marked to_all.
TEST_F(SimBus, SplitsIdentifiersByPduFormat)
{
    struct {
        const char *id;
        uint32_t pgn;
        unsigned source;
        bool to_all; // PDU2, or PDU1 to an address that is no single node
    } cases[] = {
        {"09F20083", 127488, 0x83, true},
        {"0CF00400", 61444, 0x00, true},   // PF 240, the first PDU2 format
        {"18EFFE10", 61184, 0x10, true},   // PF 239 to 0xFE
        {"18EA2345", 59904, 0x45, false},  // the destination is not part of the PGN
        {"1DFF1234", 130834, 0x34, true},  // priority 7, data page 1
        {"01EE0002", 126464, 0x02, false}, // data page 1, PDU1 to address 0
        {"02000001", 131072, 0x01, false}, // extended data page
        {"0FFFFF30", J1939_PGN_MAX, 0x30, true},
    };
    // For 01EE0002 the format byte 0xEE is below 240, so the destination 0x00 is cleared from the
    // PGN and data page 1 gives 0x1EE00 = 126464; 0FFFFF30 is PDU2, keeps its low byte and gives
    // 0x3FFFF, J1939_PGN_MAX.
    std::string text;
    std::vector<message> every;
    std::vector<message> to_all;
    for (const auto &c : cases) {
        text += std::string("(1.0) can0 ") + c.id + "#AA\n";
        every.push_back({c.pgn, c.source, 1});
        if (c.to_all)
            to_all.push_back({c.pgn, c.source, 1});
    }
    use_feed(text);

    EXPECT_EQ(receive_all(open_freebsd(0)), every);
    EXPECT_EQ(receive_all(open_linux(J1939_NO_PGN, {true, false, {}, J1939_NO_ADDR})), to_all);
}

TEST_F(SimBus, AnEmptySocketFilterRemovesFiltering)
{
    j1939_filter only_pgn0{};
    only_pgn0.pgn_mask = J1939_PGN_MAX;
    int fd = open_linux(J1939_NO_PGN, {true, true, {only_pgn0}, J1939_NO_ADDR});

    // A null value of length 0 clears the PGN-0 filter set at open, so the promiscuous broadcast
    // socket gets all five messages again.
    EXPECT_EQ(setsockopt(fd, SOL_CAN_J1939, SO_J1939_FILTER, nullptr, 0), 0);
    EXPECT_EQ(receive_all(fd), (std::vector<message>{PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}));
}

TEST_F(SimBus, OptionLengthsAsTheKernelChecksThem)
{
    // One record more than allowed, zero-filled, so every length tried below points into memory
    // that exists.
    std::vector<j1939_filter> filters(J1939_FILTER_MAX + 1);
    // The rules traced: SO_BROADCAST accepts a longer value but not a shorter one,
    // SO_J1939_PROMISC refuses a longer one, a filter list must be whole records and at most
    // J1939_FILTER_MAX, an option the bus does not model passes, and a family-39 socket takes any
    // length.
    struct {
        const char *what;
        int family;
        int level;
        int name;
        socklen_t length;
        int error;
    } cases[] = {
        {"broadcast, short", AF_CAN, SOL_SOCKET, SO_BROADCAST, 2, EINVAL},
        {"broadcast, long", AF_CAN, SOL_SOCKET, SO_BROADCAST, 8, 0},
        {"promiscuous, long", AF_CAN, SOL_CAN_J1939, SO_J1939_PROMISC, 8, EINVAL},
        {"filter, not whole records", AF_CAN, SOL_CAN_J1939, SO_J1939_FILTER,
         sizeof(j1939_filter) + 1, EINVAL},
        {"filter, the most records", AF_CAN, SOL_CAN_J1939, SO_J1939_FILTER,
         J1939_FILTER_MAX * sizeof(j1939_filter), 0},
        {"filter, one record too many", AF_CAN, SOL_CAN_J1939, SO_J1939_FILTER,
         (J1939_FILTER_MAX + 1) * sizeof(j1939_filter), EINVAL},
        {"an option nobody models", AF_CAN, SOL_CAN_J1939, SO_J1939_SEND_PRIO, 4, 0},
        {"FreeBSD takes anything", 39, SOL_CAN_J1939, SO_J1939_PROMISC, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = socket(c.family, SOCK_DGRAM, 7);
        ASSERT_GE(fd, 0);
        errno = 0;
        // errno was cleared, so a success must also leave it 0.
        EXPECT_EQ(setsockopt(fd, c.level, c.name, filters.data(), c.length), c.error ? -1 : 0);
        EXPECT_EQ(errno, c.error);
        close(fd);
    }
}

TEST_F(SimBus, BindRefusesMalformedRecords)
{
    // Takes the record by value, so each case changes its own copy of the template.
    auto changed = [](std::vector<uint8_t> record, size_t at, uint8_t value) {
        record[at] = value;
        return record;
    };
    std::vector<uint8_t> freebsd = freebsd_record(100, 0);
    std::vector<uint8_t> linux = linux_record(100, J1939_NO_PGN);
    // 0xEA00 is a PDU1 PGN with its low byte clear and is accepted; 0xF004 has format 240, a PDU2,
    // whose low byte belongs to the PGN.
    struct {
        const char *what;
        int family;
        std::vector<uint8_t> record;
        socklen_t length;
        int error;
    } cases[] = {
        {"FreeBSD, short length", 39, freebsd, 23, EINVAL},
        {"FreeBSD, long length", 39,
         [&] {
             auto r = freebsd;
             r.push_back(0);
             return r;
         }(),
         25, EINVAL},
        {"FreeBSD, Linux's family", 39, changed(freebsd, 1, AF_CAN), 24, EINVAL},
        {"FreeBSD, a NAME", 39, changed(freebsd, 8, 1), 24, EINVAL},
        {"FreeBSD, an unknown index", 39, changed(freebsd, 4, 99), 24, ENODEV},
        {"Linux, short length", AF_CAN, linux, 16, EINVAL},
        {"Linux, FreeBSD's length and family", AF_CAN, freebsd, 24, EINVAL},
        {"Linux, index 0", AF_CAN, linux_record(0, J1939_NO_PGN), 24, ENODEV},
        {"Linux, an unknown index", AF_CAN, linux_record(99, J1939_NO_PGN), 24, ENODEV},
        {"Linux, a clean PDU1 PGN", AF_CAN, linux_record(100, 0xEA00), 24, 0},
        {"Linux, a PDU2 PGN", AF_CAN, linux_record(100, 0xF004), 24, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = socket(c.family, SOCK_DGRAM, 7);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(const_cast<uint8_t *>(c.record.data())),
                       c.length),
                  c.error ? -1 : 0);
        EXPECT_EQ(errno, c.error);
        close(fd);
    }
}

TEST_F(SimBus, LongMessagesAreCutAndTheNextArrivesWhole)
{
    struct {
        const char *what;
        std::string data;
    } cases[] = {
        {"hex bytes", hex_pattern(4097)},
        {"generated bytes", "@4097"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        use_feed("(1.0) can0 09F20083#" + c.data + "\n(1.1) can0 09F20083#A1B2C3\n");
        int fd = open_freebsd(0);

        // Sixteen bytes past the receive, prefilled with 0xEE, so a write beyond 4096 shows at
        // buffer[4096].
        static uint8_t buffer[4096 + 16];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(receive(fd, buffer, 4096), 4096);
        // Both payload forms give byte i = i % 256, so one check serves both.
        for (size_t i = 0; i < 4096; i++)
            ASSERT_EQ(buffer[i], i % 256) << "byte " << i;
        EXPECT_EQ(buffer[4096], 0xEE) << "wrote past the buffer";

        // The 4097th byte is discarded, not delivered: the next receive is the 3-byte frame.
        EXPECT_EQ(receive(fd, buffer, 4096), 3);
        EXPECT_EQ(buffer[0], 0xA1);
        EXPECT_EQ(buffer[2], 0xC3);
        close(fd);
    }

    // '18EAFF45#' has empty data, an ITEM_BYTES of length 0, which a receive returns as 0.
    use_feed("(1.0) can0 09F20083#@100000\n(1.1) can0 18EAFF45#\n");
    int fd = open_freebsd(0);
    std::vector<uint8_t> large(200000);
    // The buffer is larger than the message, so all 100000 bytes arrive; the last is 99999 % 256 =
    // 159.
    EXPECT_EQ(receive(fd, large.data(), large.size()), 100000) << "a buffer that holds it all";
    EXPECT_EQ(large[99999], 99999 % 256);
    EXPECT_EQ(receive(fd, large.data(), large.size()), 0) << "an empty message is a message";
    close(fd);
}

TEST_F(SimBus, SenderRecordOfEachFlavour)
{
    // Three identical frames, one for each offered length.
    use_feed("(1.0) can0 18EAFF45#01\n(1.0) can0 18EAFF45#01\n(1.0) can0 18EAFF45#01\n");
    const uint8_t freebsd[24] = {24, 39, 0, 0, 100, 0,    0, 0, 0,    0, 0, 0,
                                 0,  0,  0, 0, 0,   0xEA, 0, 0, 0x45, 0, 0, 0};
    const uint8_t linux[24] = {AF_CAN, 0, 0, 0, 100, 0,    0, 0, 0,    0, 0, 0,
                               0,      0, 0, 0, 0,   0xEA, 0, 0, 0x45, 0, 0, 0};
    struct {
        const char *what;
        bool is_linux;
        const uint8_t *expected;
    } cases[] = {
        {"FreeBSD", false, freebsd},
        {"Linux", true, linux},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = c.is_linux ? open_linux(J1939_NO_PGN, {true, false, {}, J1939_NO_ADDR})
                            : open_freebsd(0);
        // Whatever the offer, the length comes back as 16, yet only the first offered bytes may be
        // written: with 16, bytes 16 to 23 keep their 0xEE, and with 0 the whole record does.
        for (socklen_t offered : {24u, 16u, 0u}) {
            uint8_t sender[24];
            std::memset(sender, 0xEE, sizeof sender);
            socklen_t length = offered;
            uint8_t byte;
            ASSERT_EQ(recvfrom(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(sender), &length), 1);
            EXPECT_EQ(length, 16u) << "handed back shorter than the record";
            for (socklen_t i = 0; i < 24; i++)
                EXPECT_EQ(sender[i], i < offered ? c.expected[i] : 0xEE)
                    << "byte " << i << " of " << offered;
        }
        close(fd);
    }
}

TEST_F(SimBus, RefusedReceiveFlagsLeaveTheMessage)
{
    use_feed("(1.0) can0 09F20083#0102\n");
    int fd = open_freebsd(0);
    uint8_t buffer[8];
    // Each refused flag fails with EINVAL and takes nothing, so the plain receive after three
    // refusals still gets the 2-byte frame.
    for (int flags : {MSG_PEEK, MSG_TRUNC, MSG_WAITALL}) {
        errno = 0;
        EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, flags, nullptr, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr), 2);
    close(fd);
}

TEST_F(SimBus, FailuresFromTheEnvironment)
{
    // The variable holds an errno name and fails socket for both J1939 families; a socket of
    // another family opens as usual.
    setenv("N2K_SIM_FAIL_SOCKET", "EAFNOSUPPORT", 1);
    for (int family : {39, AF_CAN}) {
        errno = 0;
        EXPECT_EQ(socket(family, SOCK_DGRAM, 7), -1);
        EXPECT_EQ(errno, EAFNOSUPPORT);
    }
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_GE(other, 0) << "only the J1939 socket fails";
    close(other);
    unsetenv("N2K_SIM_FAIL_SOCKET");

    // The form is level:name:errno; level 1 with name 6 matches the SO_BROADCAST call below alone,
    // so the promiscuous option still succeeds.
    setenv("N2K_SIM_FAIL_SETSOCKOPT", "1:6:EPERM", 1);
    int fd = socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
    int on = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(setsockopt(fd, SOL_CAN_J1939, SO_J1939_PROMISC, &on, sizeof on), 0);
    unsetenv("N2K_SIM_FAIL_SETSOCKOPT");

    // Fails the next bind with the named errno even though index 100 exists.
    setenv("N2K_SIM_FAIL_BIND", "EADDRINUSE", 1);
    std::vector<uint8_t> record = linux_record(100, J1939_NO_PGN);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);
}

TEST_F(SimBus, AnInjectedErrorFailsOneReceive)
{
    // The directive is an item in its place: the frame before comes first, EIO fails exactly one
    // receive, and the frame after follows.
    use_feed("(1.0) can0 09F20083#01\n!error EIO\n(1.1) can0 09F20083#0203\n");
    int fd = open_freebsd(0);
    uint8_t buffer[8];
    EXPECT_EQ(receive(fd, buffer, sizeof buffer), 1);
    EXPECT_EQ(receive(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(receive(fd, buffer, sizeof buffer), 2);
    close(fd);
}

TEST_F(SimBus, InterfacesFromTheEnvironment)
{
    // Without N2K_SIM_INTERFACES the simulated interfaces are can0 at 100 and can1 at 101.
    EXPECT_EQ(if_nametoindex("can0"), 100u);
    EXPECT_EQ(if_nametoindex("can1"), 101u);

    // The list replaces those two: can0 then fails with ENODEV, while lo, a real interface, keeps
    // the kernel's index read from /sys. SetUp removes the variable again for later tests.
    setenv("N2K_SIM_INTERFACES", "vcan7=7,bus2=12", 1);
    EXPECT_EQ(if_nametoindex("vcan7"), 7u);
    EXPECT_EQ(if_nametoindex("bus2"), 12u);
    errno = 0;
    EXPECT_EQ(if_nametoindex("can0"), 0u);
    EXPECT_EQ(errno, ENODEV);
    unsigned lo = 0;
    std::ifstream("/sys/class/net/lo/ifindex") >> lo;
    EXPECT_EQ(if_nametoindex("lo"), lo) << "a real interface keeps its index";

    // Only the vcan7 frame reaches a socket bound to index 7; its two bytes give {127488, 0x84,
    // 2}.
    use_feed("(1.0) can0 09F20083#01\n(1.1) vcan7 09F20084#0102\n");
    int fd = socket(39, SOCK_DGRAM, 7);
    std::vector<uint8_t> record = freebsd_record(7, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24), 0);
    EXPECT_EQ(receive_all(fd), (std::vector<message>{{127488, 0x84, 2}}));
}

// The end of a capture stops the program as a user would, and the bus then stays quiet.
TEST_F(SimBus, TheEndRaisesSigtermOnce)
{
    // One feed ends with '!end' before a frame that must never arrive, the other with the end
    // parse_feed adds. In both, the receive after the first frame is ended by SIGTERM, and the
    // next blocks until the 100 ms alarm without a second SIGTERM.
    for (const char *feed :
         {"(1.0) can0 09F20083#01\n!end\n(1.1) can0 09F20083#02\n", "(1.0) can0 09F20083#01\n"}) {
        SCOPED_TRACE(feed);
        arm_sigterm();
        use_feed(feed);
        int fd = open_freebsd(0);
        uint8_t buffer[8];
        EXPECT_EQ(receive(fd, buffer, sizeof buffer), 1);

        EXPECT_EQ(receive(fd, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(sigterms, 1) << "the handler runs before the receive returns";

        alarm_in(100);
        EXPECT_EQ(receive(fd, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(alarms, 1) << "what follows the end is never delivered";
        EXPECT_EQ(sigterms, 1);
        close(fd);
    }
}

TEST_F(SimBus, PacedByTimestamps)
{
    using clock = std::chrono::steady_clock;
    // The frames lie 1700000001.150000 - 1700000000.900000 = 0.25 s apart. Paced, the second must
    // come no sooner than 250 ms after the start; unpaced, both within 200 ms. The first comes at
    // once either way, its offset from the capture's start being 0.
    for (bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "as fast as possible");
        if (paced)
            setenv("N2K_SIM_PACE", "1", 1);
        else
            unsetenv("N2K_SIM_PACE");
        use_feed("(1700000000.900000) can0 09F20083#01\n(1700000001.150000) can0 09F20083#02\n");

        auto start = clock::now();
        int fd = open_freebsd(0);
        uint8_t buffer[8];
        EXPECT_EQ(receive(fd, buffer, sizeof buffer), 1);
        EXPECT_LT(clock::now() - start, std::chrono::milliseconds(200)) << "the first at once";
        EXPECT_EQ(receive(fd, buffer, sizeof buffer), 1);
        auto elapsed = clock::now() - start;
        if (paced)
            EXPECT_GE(elapsed, std::chrono::milliseconds(250));
        else
            EXPECT_LT(elapsed, std::chrono::milliseconds(200));
        close(fd);
    }
}

TEST_F(SimBus, EventLogLines)
{
    // One line per handled call, 'call arguments -> result', with the errno name on failure; the
    // end and wait items add their own lines when reached.
    std::string log = start_log();
    use_feed("(1.0) can0 09F20083#00AB12FF\n!error EIO\n(1.1) can0 18EAFF45#0102\n!end\n");

    unsigned index = if_nametoindex("can0");
    int fd = socket(39, SOCK_DGRAM, 7);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    std::vector<uint8_t> record = freebsd_record(index, 0);
    bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24);

    uint8_t buffer[4096];
    uint8_t sender[24];
    socklen_t length = 24;
    recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length);
    length = 24;
    // Refused with EINVAL and takes nothing, so the EIO item is still next; length needs no reset,
    // as the log shows 24 offered again.
    recvfrom(fd, buffer, sizeof buffer, MSG_PEEK, reinterpret_cast<sockaddr *>(sender), &length);
    recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length);
    // 16 offered; the 2-byte second frame follows.
    length = 16;
    recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length);
    length = 24;
    // This receive meets !end: the log shows 'end', then EINTR from SIGTERM.
    recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length);
    // The next receive logs 'wait' and blocks until the 50 ms alarm ends it with EINTR.
    alarm_in(50);
    length = 24;
    recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(sender), &length);
    close(fd);

    std::string n = std::to_string(fd);
    EXPECT_EQ(read_file_or_empty(log),
              "if_nametoindex can0 -> 100\n"
              "socket 39 2 7 -> " +
                  n +
                  "\n"
                  "setsockopt 1 6 01000000 -> 0\n"
                  "bind 1827000064000000000000000000000000000000ff000000 -> 0\n"
                  "recvfrom 4096 0 24 -> 4\n"
                  "recvfrom 4096 2 24 -> -1 EINVAL\n"
                  "recvfrom 4096 0 24 -> -1 EIO\n"
                  "recvfrom 4096 0 16 -> 2\n"
                  "end\n"
                  "recvfrom 4096 0 24 -> -1 EINTR\n"
                  "wait\n"
                  "recvfrom 4096 0 24 -> -1 EINTR\n"
                  "close " +
                  n + "\n");
}

TEST_F(SimBus, EventLogLinesOfFailures)
{
    std::string log = start_log();
    // No feed is needed: no call here receives.
    unsetenv("N2K_SIM_FEED");

    setenv("N2K_SIM_FAIL_SOCKET", "EAFNOSUPPORT", 1);
    socket(39, SOCK_DGRAM, 7);
    unsetenv("N2K_SIM_FAIL_SOCKET");
    if_nametoindex("nosuch0");
    int fd = socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
    // Level 107 with name 1 matches the filter call below; its record is logged in hex as passed.
    setenv("N2K_SIM_FAIL_SETSOCKOPT", "107:1:ENOPROTOOPT", 1);
    j1939_filter filter{};
    filter.pgn = 0x1F200;
    filter.pgn_mask = J1939_PGN_MAX;
    setsockopt(fd, SOL_CAN_J1939, SO_J1939_FILTER, &filter, sizeof filter);
    unsetenv("N2K_SIM_FAIL_SETSOCKOPT");
    // Index 5 belongs to neither simulated interface, so bind fails with ENODEV and the record is
    // logged as passed.
    std::vector<uint8_t> record = linux_record(5, J1939_NO_PGN);
    bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24);
    close(fd);

    std::string n = std::to_string(fd);
    EXPECT_EQ(read_file_or_empty(log),
              "socket 39 2 7 -> -1 EAFNOSUPPORT\n"
              "if_nametoindex nosuch0 -> 0 ENODEV\n"
              "socket 29 2 7 -> " +
                  n +
                  "\n"
                  "setsockopt 107 1 "
                  "0000000000000000000000000000000000f20100ffff030000000000000000"
                  "00 -> -1 ENOPROTOOPT\n"
                  "bind 1d00000005000000000000000000000000000400ff000000 -> -1 ENODEV\n"
                  "close " +
                  n + "\n");
}

TEST_F(SimBus, NothingTransmittedIsNothingLogged)
{
    std::string log = start_log();
    // The socket opens and closes without a write, so no 'transmit' line may appear.
    int fd = open_freebsd(0);
    close(fd);
    EXPECT_EQ(read_file_or_empty(log).find("transmit"), std::string::npos)
        << read_file_or_empty(log);
}

// A program whose standard output was closed gets the socket as descriptor 1 and prints into
// it; the bus sees that at the exit, when the C library has flushed it.
TEST_F(SimBus, TransmissionAtTheExit)
{
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string log_end;
    } cases[] = {
        {"open at the exit", {"can0", "--keep-open"}, "transmit 13\n"},
        {"closed before the flush", {"can0"}, "close 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log = start_log();
        use_feed("(1.0) can0 09F20083#00AB12FF\n");
        // stdout is closed, so the first log line must show socket returning 1. With --keep-open
        // the socket is still descriptor 1 when stdio flushes at the exit, and the last line is a
        // transmit; without it the log ends with 'close 1'.
        probe_run run = run_probe(c.args, true);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string text = read_file_or_empty(log);
        EXPECT_EQ(text.substr(0, 19), "socket 39 2 7 -> 1\n");
        ASSERT_GE(text.size(), c.log_end.size());
        EXPECT_EQ(text.substr(text.size() - c.log_end.size()), c.log_end) << text;
    }
}

TEST_F(SimBus, ProbeSeesTheFeedThroughPreload)
{
    use_feed("(1.0) can0 09F20083#00AB12FF\n(1.1) can0 18EAFF45#0102\n(1.2) can0 0CF00400#@5000\n");
    probe_run run = run_probe({"can0"}, false);
    EXPECT_EQ(run.status, 0);
    // The probe prints 'pgn source length' per message; the 5000-byte generated message is
    // reported as 4096.
    EXPECT_EQ(run.out, "127488 131 4\n59904 69 2\n61444 0 4096\n");
    EXPECT_EQ(run.err, "");
}

// A setup the bus cannot follow ends the program at once, so no test passes on it unnoticed.
TEST_F(SimBus, ABrokenSetupIsFatal)
{
    std::string feed = temp_path("feed.log");
    struct {
        const char *what;
        std::string text;
        std::string message;
    } cases[] = {
        {"no timestamp", "# a capture\n09F20083#01\n",
         "line 2: a frame starts with a timestamp such as (1700000000.123456)"},
        {"half a byte", "(1.0) can0 09F20083#0\n", "line 1: data must be whole hex pairs"},
        {"seven digits", "(1.0) can0 9F20083#00\n",
         "line 1: the identifier must be 3 or 8 hex digits"},
        {"no errno", "!error EBOGUS\n", "line 1: !error needs one errno name, such as EIO"},
        {"no directive", "!sleep 5\n", "line 1: unknown directive !sleep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        use_feed(c.text);
        probe_run run = run_probe({"can0"}, false);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status;
        EXPECT_EQ(run.err, "n2k_sim: " + feed + ": " + c.message + "\n");
        EXPECT_EQ(run.out, "");
    }

    // A feed that cannot be opened reports the path and strerror's text.
    setenv("N2K_SIM_FEED", temp_path("missing.log").c_str(), 1);
    probe_run run = run_probe({"can0"}, false);
    EXPECT_EQ(run.err, "n2k_sim: " + temp_path("missing.log") + ": No such file or directory\n");

    use_feed("(1.0) can0 09F20083#01\n");
    // An errno name the C library does not know, given in a failure variable, is fatal too.
    setenv("N2K_SIM_FAIL_BIND", "EBOGUS", 1);
    run = run_probe({"can0"}, false);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status;
    EXPECT_EQ(run.err, "n2k_sim: N2K_SIM_FAIL_BIND: unknown errno name EBOGUS\n");
    unsetenv("N2K_SIM_FAIL_BIND");

    // N2K_SIM_QUEUE needs pacing and a number from 1 to 4294967295; each setting below is refused
    // at start.
    struct {
        const char *queue;
        const char *pace;
        const char *message;
    } queue_cases[] = {
        {"4", nullptr, "N2K_SIM_QUEUE needs N2K_SIM_PACE=1: an unpaced feed waits for the program"},
        {"0", "1", "N2K_SIM_QUEUE must be a number from 1 to 4294967295, not 0"},
        {"four", "1", "N2K_SIM_QUEUE must be a number from 1 to 4294967295, not four"},
    };
    for (const auto &c : queue_cases) {
        SCOPED_TRACE(c.queue);
        setenv("N2K_SIM_QUEUE", c.queue, 1);
        if (c.pace != nullptr)
            setenv("N2K_SIM_PACE", c.pace, 1);
        else
            unsetenv("N2K_SIM_PACE");
        run = run_probe({"can0"}, false);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) << run.status;
        EXPECT_EQ(run.err, std::string("n2k_sim: ") + c.message + "\n");
    }
}

namespace
{

int receive_buffer(int fd)
{
    // Also checks that the option comes back as a whole int.
    int size = -1;
    socklen_t length = sizeof size;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length), 0) << strerror(errno);
    EXPECT_EQ(length, sizeof size);
    return size;
}

// The kernel's memory counters of the socket, as many as it fills.
std::vector<uint32_t> memory_counters(int fd, socklen_t offered = SK_MEMINFO_VARS * 4)
{
    // One element past the offer absorbs an overlong write; the result is cut to the length
    // getsockopt hands back, so its size shows how many counters were written.
    std::vector<uint32_t> counters(offered / 4 + 1, 0xEEEEEEEE);
    socklen_t length = offered;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, counters.data(), &length), 0)
        << strerror(errno);
    counters.resize(length / 4);
    return counters;
}

// Until the bus's feeder, the one child of this thread, has sent everything and waits.
bool wait_until_fed()
{
    // The feeder is read as the single pid in this thread's children file; its syscall file then
    // reads 'running' or a number, and only the two numbers compared count as waiting. Up to 4000
    // tries, 5 ms apart.
    std::string children = "/proc/self/task/" + std::to_string(gettid()) + "/children";
    for (int i = 0; i < 4000; i++) {
        int feeder = std::atoi(read_file_or_empty(children).c_str());
        std::string call =
            feeder > 0 ? read_file_or_empty("/proc/" + std::to_string(feeder) + "/syscall") : "";
        int number = std::atoi(call.c_str());
        if (!call.empty() && call.compare(0, 7, "running") != 0 && (number == 7 || number == 271))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

// Linux caps SO_RCVBUF at rmem_max and keeps twice what it grants; SO_RCVBUFFORCE passes the
// cap for a privileged process only. FreeBSD refuses what is over its limit.
TEST_F(SimBus, ReceiveBufferSizes)
{
    // A new socket starts at 212992. Linux: 100000 is under the cap and doubled to 200000; 8388608
    // is capped at 212992 and doubled to 425984; a negative value counts as the cap; 1 gives the
    // floor 2304. FreeBSD keeps a value up to 2097152 as given and refuses more with ENOBUFS,
    // leaving 212992.
    struct {
        const char *what;
        int family;
        int name;
        int size;
        std::vector<const char *> env;
        int error;
        int granted;
    } cases[] = {
        {"Linux, under the cap", AF_CAN, SO_RCVBUF, 100000, {}, 0, 200000},
        {"Linux, capped", AF_CAN, SO_RCVBUF, 8388608, {}, 0, 425984},
        {"Linux, a raised cap",
         AF_CAN,
         SO_RCVBUF,
         8388608,
         {"N2K_SIM_RCVBUF_MAX=8388608"},
         0,
         16777216},
        {"Linux, negative is the cap", AF_CAN, SO_RCVBUF, -1, {}, 0, 425984},
        {"Linux, the least kept", AF_CAN, SO_RCVBUF, 1, {}, 0, 2304},
        {"Linux, forced", AF_CAN, SO_RCVBUFFORCE, 8388608, {}, 0, 16777216},
        {"Linux, forced negative", AF_CAN, SO_RCVBUFFORCE, -1, {}, 0, 2304},
        {"Linux, forced without privilege",
         AF_CAN,
         SO_RCVBUFFORCE,
         8388608,
         {"N2K_SIM_UNPRIVILEGED=1"},
         EPERM,
         212992},
        {"FreeBSD, under the limit", 39, SO_RCVBUF, 2097152, {}, 0, 2097152},
        {"FreeBSD, over the limit", 39, SO_RCVBUF, 2097153, {}, ENOBUFS, 212992},
        {"FreeBSD, a lowered limit",
         39,
         SO_RCVBUF,
         300000,
         {"N2K_SIM_RCVBUF_MAX=262144"},
         ENOBUFS,
         212992},
        {"FreeBSD, nothing", 39, SO_RCVBUF, 0, {}, EINVAL, 212992},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // putenv keeps the literal itself in the environment; each setting is removed after its
        // case by the name before '='.
        for (const char *setting : c.env)
            putenv(const_cast<char *>(setting));
        int fd = socket(c.family, SOCK_DGRAM, 7);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(receive_buffer(fd), 212992);
        errno = 0;
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, c.name, &c.size, sizeof c.size), c.error ? -1 : 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(receive_buffer(fd), c.granted);
        close(fd);
        for (const char *setting : c.env)
            unsetenv(std::string(setting, std::strchr(setting, '=')).c_str());
    }

    int fd = socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
    // A short option value is refused with EINVAL.
    short half = 1;
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof half), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
}

// At most what is offered, and the length written; FreeBSD has no such option.
TEST_F(SimBus, MemoryCounters)
{
    int fd = socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
    // Nine counters; the two 212992 entries equal the receive-buffer size every socket starts
    // with.
    EXPECT_EQ(memory_counters(fd), (std::vector<uint32_t>{0, 212992, 0, 212992, 0, 0, 0, 0, 0}));
    // Offering 100 bytes gets SK_MEMINFO_VARS counters and no more; offering 8 gets the first two.
    EXPECT_EQ(memory_counters(fd, 100).size(), size_t{SK_MEMINFO_VARS});
    EXPECT_EQ(memory_counters(fd, 8), (std::vector<uint32_t>{0, 212992}));

    // The getsockopt failure hook takes the same level:name:errno form as the setsockopt one.
    setenv("N2K_SIM_FAIL_GETSOCKOPT", "1:55:ENOPROTOOPT", 1);
    uint32_t counters[SK_MEMINFO_VARS];
    socklen_t length = sizeof counters;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, counters, &length), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    unsetenv("N2K_SIM_FAIL_GETSOCKOPT");
    close(fd);

    // A family-39 socket has no such option and answers ENOPROTOOPT.
    fd = socket(39, SOCK_DGRAM, 7);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_MEMINFO, counters, &length), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    close(fd);
}

// A paced feed's messages wait in a queue of N2K_SIM_QUEUE; what arrives while it is full is
// dropped and counted. A message the socket does not take never counts, nor does the end.
TEST_F(SimBus, TheQueueDropsWhatArrivesWhileNobodyReceives)
{
    // Paced, with room for two; wait_until_fed lets the feeder send everything before the first
    // receive. Five frames at one time leave 2 queued and 3 dropped; two leave none dropped; in
    // the third case the PDU2 frames fail the 59904 filter and so are not counted.
    setenv("N2K_SIM_PACE", "1", 1);
    setenv("N2K_SIM_QUEUE", "2", 1);
    j1939_filter only_59904{};
    only_59904.pgn = 59904;
    only_59904.pgn_mask = ~0u;
    struct {
        const char *what;
        std::string feed;
        std::vector<j1939_filter> filters;
        std::vector<message> expected;
        uint32_t drops;
    } cases[] = {
        {"five at once", std::string(5, '\0'), {}, {PDU2, PDU2}, 3},
        {"two at once", std::string(2, '\0'), {}, {PDU2, PDU2}, 0},
        {"those not taken",
         "(1.0) can0 09F20083#0102\n(1.0) can0 18EAFF45#00EE00\n"
         "(1.0) can0 09F20083#0102\n(1.0) can0 18EAFF45#00EE00\n",
         {only_59904},
         {PDU1_ALL, PDU1_ALL},
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A feed without '(' stands for a count: the five NUL characters of the first case become
        // five copies of the PDU2 frame.
        if (c.feed.find('(') == std::string::npos) {
            std::string feed;
            for (size_t i = 0; i < c.feed.size(); i++)
                feed += "(1.0) can0 09F20083#0102\n";
            c.feed = feed;
        }
        arm_sigterm();
        use_feed(c.feed);
        int fd = open_linux(J1939_NO_PGN, {true, true, c.filters, J1939_NO_ADDR});
        ASSERT_TRUE(wait_until_fed());
        EXPECT_EQ(memory_counters(fd)[SK_MEMINFO_DROPS], c.drops) << "counted on arrival";
        // 768 bytes of receive memory per queued message.
        EXPECT_EQ(memory_counters(fd)[SK_MEMINFO_RMEM_ALLOC], c.expected.size() * 768);
        EXPECT_EQ(receive_all(fd), c.expected);
        EXPECT_EQ(sigterms, 1) << "the end is never dropped";
    }
}

// While the program waits in its receive, every arrival is taken at once: a queue of one loses
// nothing to a feed it keeps up with.
TEST_F(SimBus, NothingIsDroppedWhileTheProgramReceives)
{
    setenv("N2K_SIM_PACE", "1", 1);
    setenv("N2K_SIM_QUEUE", "1", 1);
    std::string feed;
    // Ten frames 0.1 s apart, from (1.00) to (1.90); with a queue of one, ten receives get ten
    // messages and the drop count stays 0.
    for (int i = 0; i < 10; i++)
        feed += "(1." + std::to_string(i) + "0) can0 09F20083#0102\n";
    use_feed(feed);
    int fd = open_linux(J1939_NO_PGN, {true, true, {}, J1939_NO_ADDR});
    uint8_t buffer[8];
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(receive(fd, buffer, sizeof buffer), 2);
    EXPECT_EQ(memory_counters(fd)[SK_MEMINFO_DROPS], 0u);
    close(fd);
}

namespace
{

// A control message as the C library macros report it: level, type, cmsg_len, and the data bytes
// after the header.
struct control_message {
    int level;
    int type;
    size_t length;
    std::vector<uint8_t> data;
    bool operator==(const control_message &) const = default;
};

// Prints a control message with its data bytes as decimals in gtest failure output.
std::ostream &operator<<(std::ostream &out, const control_message &c)
{
    out << "{" << c.level << ", " << c.type << ", " << c.length << ",";
    for (uint8_t byte : c.data)
        out << " " << static_cast<unsigned>(byte);
    return out << "}";
}

// What a recvmsg handed back beside the payload.
struct received_message {
    ssize_t result = -1;
    int error = 0;
    int flags = 0;
    size_t control_length = 0;
    std::vector<control_message> controls;
    // Set when any control byte past the offered room changed.
    bool wrote_past_the_room = false;
};

// One recvmsg with `room` bytes of control room (none at all when `room` is -1), read back as a
// program reads it, with the macros of the C library.
received_message receive_with_room(int fd, int room, uint8_t *buffer = nullptr, size_t size = 0)
{
    // Sixteen bytes past the largest room any case offers, all 0xEE; every byte from room on is
    // checked afterwards.
    alignas(cmsghdr) uint8_t control[256 + 16];
    std::memset(control, 0xEE, sizeof control);
    uint8_t payload[64];
    iovec part{buffer != nullptr ? buffer : payload, buffer != nullptr ? size : sizeof payload};
    uint8_t sender[24];
    msghdr header{};
    header.msg_name = sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = room >= 0 ? control : nullptr;
    // With no buffer the length still claims 128, so the bus must go by the null pointer, not the
    // length.
    header.msg_controllen = room >= 0 ? static_cast<size_t>(room) : 128;
    // A junk start value, so a 0 read back proves the call wrote the flags.
    header.msg_flags = 0x12345;

    received_message got;
    got.result = recvmsg(fd, &header, 0);
    got.error = got.result < 0 ? errno : 0;
    got.flags = header.msg_flags;
    got.control_length = header.msg_controllen;
    if (got.result < 0 || room < 0)
        return got;
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        const uint8_t *data = CMSG_DATA(c);
        // The data is whatever cmsg_len covers past the header, so a cut message yields only the
        // bytes that fit, and a bare header none.
        size_t data_length = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
        got.controls.push_back(
            {c->cmsg_level, c->cmsg_type, c->cmsg_len, {data, data + data_length}});
    }
    for (size_t i = static_cast<size_t>(room); i < sizeof control; i++)
        got.wrote_past_the_room = got.wrote_past_the_room || control[i] != 0xEE;
    return got;
}

// The bytes of a timeval in this process's layout, as SCM_TIMESTAMP data should hold them.
std::vector<uint8_t> stamp_bytes(int64_t seconds, int64_t microseconds)
{
    timeval stamp{};
    stamp.tv_sec = static_cast<time_t>(seconds);
    stamp.tv_usec = static_cast<suseconds_t>(microseconds);
    std::vector<uint8_t> bytes(sizeof stamp);
    std::memcpy(bytes.data(), &stamp, sizeof stamp);
    return bytes;
}

void set_timestamps(int fd, int value)
{
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &value, sizeof value), 0) << strerror(errno);
}

// Starts at -1 so a getsockopt that writes nothing shows up.
int timestamps_option(int fd)
{
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &value, &length), 0) << strerror(errno);
    EXPECT_EQ(length, sizeof value);
    return value;
}

} // namespace

// Both kernels read an int: any value but 0 is on, a shorter one is refused, a longer one is
// read from its start; getsockopt answers 0 or 1.
TEST_F(SimBus, TimestampOption)
{
    for (int family : {39, AF_CAN}) {
        SCOPED_TRACE(family);
        int fd = socket(family, SOCK_DGRAM, 7);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(timestamps_option(fd), 0) << "off until set";
        set_timestamps(fd, 2);
        EXPECT_EQ(timestamps_option(fd), 1);
        int64_t zero = 0;
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &zero, sizeof zero), 0);
        EXPECT_EQ(timestamps_option(fd), 0);

        short on = 1;
        errno = 0;
        // A short is narrower than an int and is refused with EINVAL; a null value below gives
        // EFAULT.
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), -1);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, nullptr, sizeof(int)), -1);
        EXPECT_EQ(errno, EFAULT);
        EXPECT_EQ(timestamps_option(fd), 0) << "a refused call changes nothing";

        set_timestamps(fd, 1);
        uint8_t two[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        socklen_t length = 2;
        EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, two, &length), 0);
        EXPECT_EQ(length, 2u);
        // The two bytes read little-endian must give 1.
        EXPECT_EQ(two[0] + two[1] * 256, 1);
        EXPECT_EQ(two[2], 0xEE) << "wrote past what was offered";
        close(fd);
    }
}

// Each message carries the time of its line in the capture, cut to the microsecond, wherever
// that time lies and whenever the message is read; with the option off it carries none.
TEST_F(SimBus, ReceiveTimesAreTheCapturesTimes)
{
    // Of the ten lines, the can1 frame and the 11-bit frame make no message and the !error fails
    // one receive, so seven messages arrive, with payloads 1, 2, 3, 4, 5, 8 and 9. '.1234567' cuts
    // to 123456, '.5' becomes 500000, and '(1700000002)' gives 0 microseconds.
    use_feed("(1700000000.123456) can0 09F20083#01\n"
             "(1700000000.5) can0 09F20083#02\n"
             "(1700000001.1234567) can0 09F20083#03\n"
             "(1600000000.000001) can0 09F20083#04\n" // the capture's clock went back
             "(1700000002) can0 09F20083#05\n"
             "(1700000003.000000) can1 09F20083#06\n"
             "(1700000004.000007) can0 123#07\n"
             "!error EIO\n"
             "(0.000000) can0 09F20083#08\n"
             "(1000000000000.999999) can0 09F20083#09\n");
    const std::vector<std::vector<uint8_t>> expected = {
        stamp_bytes(1700000000, 123456),    stamp_bytes(1700000000, 500000),
        stamp_bytes(1700000001, 123456),    stamp_bytes(1600000000, 1),
        stamp_bytes(1700000002, 0),         stamp_bytes(0, 0),
        stamp_bytes(1000000000000, 999999),
    };
    const uint8_t payloads[] = {1, 2, 3, 4, 5, 8, 9};

    for (int family : {39, AF_CAN}) {
        SCOPED_TRACE(family);
        arm_sigterm();
        int fd = family == AF_CAN ? open_linux(J1939_NO_PGN, {true, false, {}, J1939_NO_ADDR})
                                  : open_freebsd(0);
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE(i);
            // The fourth message, the one whose time went back, is read with the option off, so no
            // time is expected and its entry in expected is never compared.
            bool off = i == 3;
            set_timestamps(fd, off ? 0 : 1);
            uint8_t byte = 0;
            received_message got = receive_with_room(fd, 128, &byte, 1);
            // The EIO item falls before the message with payload 8; one retry steps past it.
            if (got.result < 0 && got.error == EIO)
                got = receive_with_room(fd, 128, &byte, 1);
            ASSERT_EQ(got.result, 1) << strerror(got.error);
            EXPECT_EQ(byte, payloads[i]);
            EXPECT_EQ(got.flags, 0);
            std::vector<control_message> times;
            // Only SOL_SOCKET messages are compared, so the J1939 ones a Linux socket adds are
            // left aside.
            for (const control_message &c : got.controls) {
                if (c.level == SOL_SOCKET)
                    times.push_back(c);
            }
            if (off)
                EXPECT_EQ(times, std::vector<control_message>{});
            else
                EXPECT_EQ(times,
                          (std::vector<control_message>{{SOL_SOCKET, SCM_TIMESTAMP,
                                                         CMSG_LEN(sizeof(timeval)), expected[i]}}));
        }
        close(fd);
    }
}

// Linux's J1939 layer puts the destination of a message to one address and every message's
// priority before the receive time, each as put_cmsg puts it: cut to the room left, or left out
// when not even its header fits, and MSG_CTRUNC either way. The figures are a 6.1 kernel's.
TEST_F(SimBus, ControlRoomAsTheKernelFillsIt)
{
    const control_message to_0x23 = {SOL_CAN_J1939, SCM_J1939_DEST_ADDR, 17, {0x23}};
    const control_message priority_6 = {SOL_CAN_J1939, SCM_J1939_PRIO, 17, {6}};
    const control_message priority_2 = {SOL_CAN_J1939, SCM_J1939_PRIO, 17, {2}};
    const control_message stamp = {SOL_SOCKET, SCM_TIMESTAMP, 32, stamp_bytes(1700000000, 250000)};
    const control_message stamp_header = {SOL_SOCKET, SCM_TIMESTAMP, 16, {}};
    const control_message stamp_cut = {
        SOL_SOCKET, SCM_TIMESTAMP, 24,
        std::vector<uint8_t>(stamp.data.begin(), stamp.data.begin() + 8)};
    // On this 64-bit layout a header is 16 bytes: the destination and priority each have cmsg_len
    // 17 and take 24, the time takes 32. All three fill 24 + 24 + 32 = 80; with 40, the priority
    // gets its bare header; with 32, only the destination fits and the 8 bytes left cannot hold a
    // header. FreeBSD with 24 gets the time's header and its first 8 bytes.
    struct {
        const char *what;
        int family;
        const char *frame;
        bool timestamps;
        int room; // -1: no control buffer, with a length that says 128
        int flags;
        size_t control_length;
        std::vector<control_message> controls;
    } cases[] = {
        {"Linux, none", AF_CAN, "18EA2345#00EE00", true, 0, MSG_CTRUNC, 0, {}},
        {"Linux, no buffer", AF_CAN, "18EA2345#00EE00", true, -1, MSG_CTRUNC, 0, {}},
        {"Linux, less than a header", AF_CAN, "18EA2345#00EE00", true, 8, MSG_CTRUNC, 0, {}},
        {"Linux, a header",
         AF_CAN,
         "18EA2345#00EE00",
         true,
         16,
         MSG_CTRUNC,
         16,
         {{SOL_CAN_J1939, SCM_J1939_DEST_ADDR, 16, {}}}},
        {"Linux, one byte of data", AF_CAN, "18EA2345#00EE00", true, 17, MSG_CTRUNC, 17, {to_0x23}},
        {"Linux, room for the time alone",
         AF_CAN,
         "18EA2345#00EE00",
         true,
         32,
         MSG_CTRUNC,
         24,
         {to_0x23}},
        {"Linux, the priority's header",
         AF_CAN,
         "18EA2345#00EE00",
         true,
         40,
         MSG_CTRUNC,
         40,
         {to_0x23, {SOL_CAN_J1939, SCM_J1939_PRIO, 16, {}}}},
        {"Linux, the time's header",
         AF_CAN,
         "18EA2345#00EE00",
         true,
         64,
         MSG_CTRUNC,
         64,
         {to_0x23, priority_6, stamp_header}},
        {"Linux, room for all",
         AF_CAN,
         "18EA2345#00EE00",
         true,
         80,
         0,
         80,
         {to_0x23, priority_6, stamp}},
        {"Linux, more room",
         AF_CAN,
         "18EA2345#00EE00",
         true,
         128,
         0,
         80,
         {to_0x23, priority_6, stamp}},
        {"Linux, option off", AF_CAN, "18EA2345#00EE00", false, 128, 0, 48, {to_0x23, priority_6}},
        {"Linux, to all", AF_CAN, "18EAFF45#00EE00", true, 128, 0, 56, {priority_6, stamp}},
        {"Linux, PDU2", AF_CAN, "09F20083#0102", true, 128, 0, 56, {priority_2, stamp}},
        {"Linux, PDU2, room for the time alone",
         AF_CAN,
         "09F20083#0102",
         true,
         32,
         MSG_CTRUNC,
         24,
         {priority_2}},
        {"FreeBSD, room for the time", 39, "18EA2345#00EE00", true, 32, 0, 32, {stamp}},
        {"FreeBSD, short of it", 39, "18EA2345#00EE00", true, 24, MSG_CTRUNC, 24, {stamp_cut}},
        {"FreeBSD, no buffer", 39, "18EA2345#00EE00", true, -1, MSG_CTRUNC, 0, {}},
        {"FreeBSD, option off", 39, "18EA2345#00EE00", false, 128, 0, 0, {}},
        {"FreeBSD, option off, no buffer", 39, "18EA2345#00EE00", false, -1, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        arm_sigterm();
        use_feed(std::string("(1700000000.25) can0 ") + c.frame + "\n");
        // Promiscuous alone, so the PDU1 to 0x23 is received without the socket claiming that
        // address.
        int fd = c.family == AF_CAN ? open_linux(J1939_NO_PGN, {false, true, {}, J1939_NO_ADDR})
                                    : open_freebsd(0);
        set_timestamps(fd, c.timestamps ? 1 : 0);
        received_message got = receive_with_room(fd, c.room);
        // Every frame used carries at least two payload bytes.
        EXPECT_GE(got.result, 2) << strerror(got.error);
        EXPECT_EQ(got.flags, c.flags);
        EXPECT_EQ(got.control_length, c.control_length);
        EXPECT_EQ(got.controls, c.controls);
        // No case may write beyond the room it offered.
        EXPECT_FALSE(got.wrote_past_the_room);
        close(fd);
    }
}

// recvmsg is recvfrom with a header: the same messages, errors, flags, ends and queue.
TEST_F(SimBus, RecvmsgReceivesAsRecvfromDoes)
{
    for (receive_call call : BOTH_CALLS) {
        SCOPED_TRACE(call_name(call));
        arm_sigterm();
        use_feed(TRAFFIC);
        EXPECT_EQ(receive_all(open_freebsd(0), call),
                  (std::vector<message>{PDU2, PDU1_ALL, PDU1_OTHER, PGN0, DEPTH}));
        use_feed(TRAFFIC);
        EXPECT_EQ(receive_all(open_linux(J1939_NO_PGN, {true, false, {}, J1939_NO_ADDR}), call),
                  (std::vector<message>{PDU2, PDU1_ALL, DEPTH}));

        // MSG_CMSG_CLOEXEC is refused as well; after the four refusals the first frame is still
        // next.
        use_feed("(1.0) can0 09F20083#0102\n!error ENETDOWN\n(1.1) can0 09F20083#@4097\n"
                 "(1.2) can0 09F20083#03\n!end\n(1.3) can0 09F20083#04\n");
        arm_sigterm();
        int fd = open_freebsd(0);
        static uint8_t buffer[4096];
        uint8_t sender[24];
        for (int flags : {MSG_PEEK, MSG_TRUNC, MSG_WAITALL, MSG_CMSG_CLOEXEC}) {
            errno = 0;
            EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, flags, nullptr, nullptr),
                      -1);
            EXPECT_EQ(errno, EINVAL) << flags;
        }
        socklen_t length = sizeof sender;
        EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, 0, sender, &length), 2)
            << "a refused receive leaves the message";
        // The sender length comes back as 16 and is passed on, so the 4096-byte receive below may
        // write only the first 16 bytes of the record.
        EXPECT_EQ(length, 16u);
        errno = 0;
        EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, 0, sender, &length), -1);
        EXPECT_EQ(errno, ENETDOWN);
        std::memset(sender, 0xEE, sizeof sender);
        EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, 0, sender, &length), 4096)
            << "cut to the buffer";
        EXPECT_EQ(buffer[4095], 4095 % 256);
        EXPECT_EQ(sender[16], 0xEE) << "wrote past the length it was given";
        EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, 0, nullptr, nullptr), 1)
            << "the rest of the long one is gone";
        EXPECT_EQ(buffer[0], 3);
        errno = 0;
        EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, 0, nullptr, nullptr), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(sigterms, 1);
        alarm_in(50);
        EXPECT_EQ(receive_through(call, fd, buffer, sizeof buffer, 0, nullptr, nullptr), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(alarms, 1) << "what follows the end is never delivered";
        close(fd);

        // Three frames at one time with room for two: one is dropped, whichever call reads.
        setenv("N2K_SIM_PACE", "1", 1);
        setenv("N2K_SIM_QUEUE", "2", 1);
        arm_sigterm();
        use_feed("(1.0) can0 09F20083#0102\n(1.0) can0 09F20083#0102\n(1.0) can0 09F20083#0102\n");
        fd = open_linux(J1939_NO_PGN, {true, true, {}, J1939_NO_ADDR});
        ASSERT_TRUE(wait_until_fed());
        EXPECT_EQ(memory_counters(fd)[SK_MEMINFO_DROPS], 1u);
        EXPECT_EQ(receive_all(fd, call), (std::vector<message>{PDU2, PDU2}));
        // Unset so the next pass over the calls starts unpaced.
        unsetenv("N2K_SIM_PACE");
        unsetenv("N2K_SIM_QUEUE");
    }
}

// The checks of the header come first, as the kernel copies it in before it receives; none of
// them takes the message.
TEST_F(SimBus, RecvmsgChecksItsHeader)
{
    use_feed("(1.0) can0 09F20083#0102030405\n(1.1) can0 09F20083#@600\n"
             "(1.2) can0 09F20083#0102\n");
    int fd = open_freebsd(0);
    uint8_t first[3];
    uint8_t second[1000];
    iovec two_parts[2] = {{first, sizeof first}, {second, sizeof second}};
    // The second part has a length but no memory.
    iovec missing_part[2] = {{first, sizeof first}, {nullptr, 1}};
    uint8_t sender[24];
    struct {
        const char *what;
        void *name;
        socklen_t name_length;
        iovec *parts;
        size_t count;
        int error;
    } refused[] = {
        {"a negative name length", sender, static_cast<socklen_t>(-1), two_parts, 2, EINVAL},
        {"too many parts", sender, 24, two_parts, IOV_MAX + 1, EMSGSIZE},
        {"no parts", sender, 24, nullptr, 1, EFAULT},
        {"a part without memory", sender, 24, missing_part, 2, EFAULT},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        msghdr header{};
        header.msg_name = c.name;
        header.msg_namelen = c.name_length;
        header.msg_iov = c.parts;
        header.msg_iovlen = c.count;
        errno = 0;
        EXPECT_EQ(recvmsg(fd, &header, 0), -1);
        EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    // A null header fails with EFAULT before MSG_PEEK is looked at.
    EXPECT_EQ(recvmsg(fd, nullptr, MSG_PEEK), -1);
    EXPECT_EQ(errno, EFAULT) << "before the flags";

    // The payload runs on from one part into the next.
    msghdr header{};
    header.msg_namelen = static_cast<socklen_t>(-1); // not looked at without a name
    header.msg_iov = two_parts;
    header.msg_iovlen = 2;
    header.msg_flags = 0x12345;
    // Five bytes, three into the first part and two into the second; the junk flags come back
    // cleared.
    EXPECT_EQ(recvmsg(fd, &header, 0), 5);
    EXPECT_EQ(header.msg_flags, 0);
    EXPECT_EQ(header.msg_namelen, static_cast<socklen_t>(-1));
    EXPECT_EQ(std::vector<uint8_t>(first, first + 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<uint8_t>(second, second + 2), (std::vector<uint8_t>{4, 5}));

    // Parts of 3 and 500 take 503 of the 600 generated bytes, and MSG_TRUNC says the rest was
    // lost; second[i] holds generated byte i + 3.
    two_parts[1].iov_len = 500;
    EXPECT_EQ(recvmsg(fd, &header, 0), 503);
    EXPECT_EQ(header.msg_flags, MSG_TRUNC) << "longer than the parts";
    for (size_t i = 0; i < 500; i++)
        ASSERT_EQ(second[i], (i + 3) % 256) << "byte " << i;

    // With no parts the 2-byte message is taken whole and discarded: result 0, flag MSG_TRUNC.
    header.msg_iovlen = 0;
    EXPECT_EQ(recvmsg(fd, &header, 0), 0) << "no parts take the message and none of it";
    EXPECT_EQ(header.msg_flags, MSG_TRUNC);
    close(fd);
}

TEST_F(SimBus, EventLogLinesOfTimes)
{
    // recvmsg lines give payload room, flags, name length and control room, '-' where the header
    // has none, then the result and any result flags; getsockopt lines add the value in hex.
    std::string log = start_log();
    use_feed("(1.0) can0 09F20083#00AB12FF\n(1.1) can0 09F20083#01\n");

    int fd = socket(AF_CAN, SOCK_DGRAM, CAN_J1939);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    int value = 0;
    socklen_t value_length = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &value, &value_length);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    std::vector<uint8_t> record = linux_record(100, J1939_NO_PGN);
    bind(fd, reinterpret_cast<sockaddr *>(record.data()), 24);

    uint8_t buffer[4096];
    uint8_t sender[24];
    alignas(cmsghdr) uint8_t control[128];
    iovec part{buffer, sizeof buffer};
    msghdr header{};
    header.msg_name = sender;
    header.msg_namelen = sizeof sender;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    recvmsg(fd, &header, 0);
    // A null header: every field logs as '-', and the result is EFAULT.
    recvmsg(fd, nullptr, 0);
    recvmsg(fd, &header, MSG_PEEK);
    part.iov_len = 0;
    header.msg_name = nullptr;
    header.msg_controllen = 24;
    // No payload room, no name and 24 bytes of control room: the 1-byte frame is cut to 0 with
    // MSG_TRUNC, and the control data does not all fit, so MSG_CTRUNC too.
    recvmsg(fd, &header, 0);
    close(fd);

    std::string n = std::to_string(fd);
    EXPECT_EQ(read_file_or_empty(log), "socket 29 2 7 -> " + n +
                                           "\n"
                                           "setsockopt 1 29 01000000 -> 0\n"
                                           "getsockopt 1 29 4 -> 0 01000000\n"
                                           "setsockopt 1 6 01000000 -> 0\n"
                                           "bind 1d00000064000000000000000000000000000400ff000000"
                                           " -> 0\n"
                                           "recvmsg 4096 0 24 128 -> 4\n"
                                           "recvmsg - 0 - - -> -1 EFAULT\n"
                                           "recvmsg 4096 2 16 56 -> -1 EINVAL\n"
                                           "recvmsg 0 0 - 24 -> 0 MSG_TRUNC MSG_CTRUNC\n"
                                           "close " +
                                           n + "\n");
}
