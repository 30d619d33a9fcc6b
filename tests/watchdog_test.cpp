// End-to-end tests: the real program, as a process, against real sockets on
// loopback, as the only child of a fake process 1 in a fresh PID namespace.

#include "expect.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace harness;
using ::testing::AnyOf;
using ::testing::Eq;

namespace {

const std::string kInvalidPort = "Invalid port: Expected a number from 1 to 65535\n";
const std::string kRefused = "Failed to connect to server: Connection refused\n";

const auto case_name = [](const auto &param_info) { return std::string(param_info.param.name); };

// --- Usage -----------------------------------------------------------------

struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::string> argv0;
    bool no_argv;
    std::string shown; // the name the usage line must show; empty: the program's path
};

void PrintTo(const UsageCase &c, std::ostream *os) {
    *os << c.name;
}

class Usage : public Watchdog, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, PrintsUsageLineAndExitsOne) {
    const UsageCase &c = GetParam();
    if (c.argv0 && !argv0_supported())
        GTEST_SKIP() << "argument 0 cannot be chosen through " << describe_launcher();
    if (c.no_argv && !empty_argv_unavailable().empty())
        GTEST_SKIP() << empty_argv_unavailable();
    Launch launch{c.args};
    launch.argv0 = c.argv0;
    launch.no_argv = c.no_argv;
    Outcome outcome = run_to_end(launch);
    if (c.no_argv) {
        if (!outcome.untraceable.empty())
            SKIP_ON_THIS_MACHINE("cannot give the program an empty argument vector here: " +
                                 outcome.untraceable);
        // Otherwise the kernel would have made it one empty argument, and the
        // case would be EmptyName again.
        EXPECT_TRUE(outcome.argv_emptied)
            << "the program did not start with an empty argument vector\n"
            << describe(outcome);
    }
    std::string shown = c.shown.empty() ? program() : c.shown;
    expect_failure(outcome, Eq("Usage: " + shown + " <address> <port>\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(UsageCase{"NoArguments", {}, std::nullopt, false, ""},
                      UsageCase{"AddressOnly", {"127.0.0.1"}, std::nullopt, false, ""},
                      UsageCase{"ChosenName", {"127.0.0.1"}, "watch", false, "watch"},
                      UsageCase{"EmptyName", {}, "", false, "conn-watchdog"},
                      UsageCase{"NoArgumentVector", {}, std::nullopt, true, "conn-watchdog"}),
    case_name);

// --- Port texts that convert -------------------------------------------------

struct PortCase {
    const char *name;
    std::function<std::string(const std::string &)> text; // from the listener's port
    std::vector<std::string> extra;
};

void PrintTo(const PortCase &c, std::ostream *os) {
    *os << c.name;
}

class PortForms : public Watchdog, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortForms, ConnectToTheNamedPort) {
    Listener service;
    std::vector<std::string> args = {"127.0.0.1", GetParam().text(service.port_text())};
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    Session run{Launch(args)};
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << "no connection arrived\n" << describe(run.finish());
    const auto ended = Clock::now();
    peer.close_now();
    expect_watch_ended(run.finish(), ended);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortForms,
    ::testing::Values(
        PortCase{"Plain", [](const std::string &p) { return p; }, {}},
        PortCase{"LeadingBlanks", [](const std::string &p) { return " \t " + p; }, {}},
        PortCase{"PlusSign", [](const std::string &p) { return "+" + p; }, {}},
        PortCase{"LeadingZeros", [](const std::string &p) { return "000" + p; }, {}},
        PortCase{"ProtocolSuffix", [](const std::string &p) { return p + "/tcp"; }, {}},
        PortCase{"TrailingLetters", [](const std::string &p) { return p + "abc"; }, {}},
        PortCase{"ExtraArgumentsIgnored",
                 [](const std::string &p) { return p; },
                 {"extra", "--help", ""}}),
    case_name);

// --- Port texts that do not -----------------------------------------------------

class InvalidPort : public Watchdog, public ::testing::WithParamInterface<const char *> {};

TEST_P(InvalidPort, IsReportedBeforeAnythingElse) {
    expect_failure(run_to_end(Launch({"127.0.0.1", GetParam()})), Eq(kInvalidPort));
}

// Out of range and non-numbers alike: keeping the low 16 bits would watch a
// port the user never named (70000 would be 4464, -1 would be 65535).
INSTANTIATE_TEST_SUITE_P(Texts, InvalidPort,
                         ::testing::Values("", " ", "abc", "+", "-", "+-80", "/tcp", "0", "-0",
                                           "000", "0x1F90", "65536", "70000", "-1", "-80",
                                           "2147483647", "2147483648", "-2147483649",
                                           "99999999999999999999"));

TEST_F(Watchdog, PortIsCheckedBeforeTheAddress) {
    expect_failure(run_to_end(Launch({"::1", "abc"})), Eq(kInvalidPort));
}

// --- Failures to start watching ------------------------------------------------

TEST_F(Watchdog, RefusedConnection) {
    Listener closed("127.0.0.1", false);
    expect_failure(run_to_end(Launch({"127.0.0.1", closed.port_text()})), Eq(kRefused));
}

// The resolver's own texts differ between C libraries, and all are right:
// glibc says the family is not supported, musl 1.2.3 that the name does not
// resolve, and newer musl (as Zig ships it) that it has no usable address.
// The service listens on ::1, where a program that took IPv6 addresses
// would connect; where loopback has no IPv6, no program could.
TEST_F(Watchdog, Ipv6LiteralIsNotAnIpv4Address) {
    std::unique_ptr<Listener> listener;
    try {
        listener = std::make_unique<Listener>("::1");
    } catch (const std::runtime_error &no_ipv6) {
        std::cout << no_ipv6.what() << "; the service listens on 127.0.0.1\n";
        listener = std::make_unique<Listener>();
    }
    Listener &service = *listener;
    expect_failure(run_to_end(Launch({"::1", service.port_text()})),
                   AnyOf(Eq("Invalid address: Address family for hostname not supported\n"),
                         Eq("Invalid address: Name does not resolve\n"),
                         Eq("Invalid address: Name has no usable address\n")));
    EXPECT_FALSE(service.has_pending_connection(milliseconds(0)));
}

TEST_F(Watchdog, UnknownHostName) {
    NoSuchNameServer dns;
    if (dns.not_permitted())
        SKIP_ON_THIS_MACHINE("a name server on port 53 needs root");
    ASSERT_TRUE(dns.ok()) << "cannot serve names on a loopback address";
    TempFile hosts("127.0.0.1 localhost\n");
    TempFile resolv("nameserver " + dns.address() + "\n");
    Listener service;
    Launch launch{{"no-such-host.test", service.port_text()}};
    launch.binds = {{hosts.path(), "/etc/hosts"}, {resolv.path(), "/etc/resolv.conf"}};
    // glibc's text, then musl's, for "no such name".
    expect_failure(run_to_end(launch), AnyOf(Eq("Invalid address: Name or service not known\n"),
                                             Eq("Invalid address: Name does not resolve\n")));
    EXPECT_GT(dns.questions(), 0);
}

// In a network of its own, where the test sees every packet: the port named
// is the one connected to, from the lowest to the highest, and it is tried
// once, whether anything listens there or not.
struct AttemptCase {
    const char *name;
    std::uint16_t port; // 0: any free one
    bool listening;
};

void PrintTo(const AttemptCase &c, std::ostream *os) {
    *os << c.name;
}

class ConnectionAttempts : public Watchdog, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(ConnectionAttempts, OneSynToTheNamedPort) {
    const AttemptCase &c = GetParam();
    if (geteuid() != 0)
        SKIP_ON_THIS_MACHINE("needs root for a network namespace");
    PrivateNetwork net;
    if (!net.ok())
        SKIP_ON_THIS_MACHINE("cannot make a network namespace with loopback up here");
    std::unique_ptr<Listener> service;
    net.inside([&] { service = std::make_unique<Listener>("127.0.0.1", c.listening, c.port); });
    SynCounter syns(net, service->port());
    ASSERT_TRUE(syns.ok()) << "cannot see the packets of the private network";
    Launch launch({"127.0.0.1", service->port_text()});
    launch.netns = net.path();
    if (c.listening) {
        Session run(launch);
        Connection peer = service->accept();
        ASSERT_TRUE(peer.valid()) << describe(run.finish());
        const auto ended = Clock::now();
        peer.close_now();
        expect_watch_ended(run.finish(), ended);
    } else {
        expect_failure(run_to_end(launch), Eq(kRefused));
    }
    EXPECT_EQ(syns.count(), 1) << "connection attempts to port " << service->port();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionAttempts,
                         ::testing::Values(AttemptCase{"LowestPort", 1, true},
                                           AttemptCase{"HighestPort", 65535, true},
                                           AttemptCase{"AnyPort", 0, true},
                                           AttemptCase{"RefusedPort", 0, false}),
                         case_name);

TEST_F(Watchdog, OnlyTheFirstAddressOfANameIsTried) {
    Listener second("127.0.0.3");
    Listener first("127.0.0.2", false, second.port());
    TempFile hosts("127.0.0.2 multi.test\n127.0.0.3 multi.test\n");
    Launch launch{{"multi.test", second.port_text()}};
    launch.binds = {{hosts.path(), "/etc/hosts"}};
    expect_failure(run_to_end(launch), Eq(kRefused));
    EXPECT_FALSE(second.has_pending_connection(milliseconds(0)));
}

TEST_F(Watchdog, HostNameFromTheHostTable) {
    Listener service;
    TempFile hosts("127.0.0.1 watched.test\n");
    Launch launch{{"watched.test", service.port_text()}};
    launch.binds = {{hosts.path(), "/etc/hosts"}};
    Session run(launch);
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    const auto ended = Clock::now();
    peer.close_now();
    expect_watch_ended(run.finish(), ended);
}

// Both ways end in EMFILE. Under a limit of three descriptors, with standard
// input, output and error open, no socket can be made; an emulator or a
// dynamic loader needs descriptors before the program runs, so for them the
// socket call itself is made to fail.
struct SocketFailureCase {
    const char *name;
    bool by_limit;
};

void PrintTo(const SocketFailureCase &c, std::ostream *os) {
    *os << c.name;
}

class SocketFailure : public Watchdog, public ::testing::WithParamInterface<SocketFailureCase> {};

TEST_P(SocketFailure, IsReportedAndNothingConnects) {
    if (GetParam().by_limit && !(program_is_static() && launcher().empty()))
        GTEST_SKIP() << describe_launcher() << " is not a static executable run directly";
    Listener service;
    Launch launch{{"127.0.0.1", service.port_text()}};
    if (GetParam().by_limit)
        launch.nofile = 3;
    else
        launch.refuse_socket = true;
    // EMFILE in musl's words, then in glibc's.
    expect_failure(run_to_end(launch),
                   AnyOf(Eq("Failed to create socket: No file descriptors available\n"),
                         Eq("Failed to create socket: Too many open files\n")));
    EXPECT_FALSE(service.has_pending_connection(milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketFailure,
                         ::testing::Values(SocketFailureCase{"DescriptorLimit", true},
                                           SocketFailureCase{"SocketCallFails", false}),
                         case_name);

// An unprivileged program may not signal a process 1 that belongs to root:
// that failure must not pass for success. The program is kept where only
// root may look, as in a checkout in root's home (mode 0700): the other user
// must run it all the same.
TEST_F(Watchdog, SignalThatCannotBeSentIsReported) {
    if (geteuid() != 0 || !user_id_mapped(65534))
        SKIP_ON_THIS_MACHINE("needs root, with a user 65534, to run the program as another user");
    char folder[] = "/tmp/conn-watchdog-private.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string kept = std::string(folder) + "/conn-watchdog";
    std::filesystem::copy_file(program(), kept);
    struct Remove {
        std::string path;
        ~Remove() {
            std::filesystem::remove_all(path);
        }
    } remove{folder};
    Listener service;
    Launch launch{{"127.0.0.1", service.port_text()}};
    launch.program = kept;
    launch.user = 65534;
    Session run(launch);
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    peer.close_now();
    expect_failure(run.finish(), Eq("Failed to signal process 1: Operation not permitted\n"),
                   kOneSigterm);
}

// A chroot into a folder, not a mount point, below a shared mount: fake-init
// must make its mounts private without binding "/" onto itself, which would
// leave a mount in the namespace around the chroot.
TEST_F(Watchdog, RunsFromAChrootAndLeavesNoMountOutside) {
    if (geteuid() != 0)
        SKIP_ON_THIS_MACHINE("needs root to make a chroot");
    if (!root_is_mount_point())
        SKIP_ON_THIS_MACHINE("the suite runs from a chroot itself, around which no mount namespace "
                             "of the test's own can be made private");
    Listener service;
    Launch launch{{"127.0.0.1", service.port_text()}};
    launch.from_chroot = true;
    Session run(launch);
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    const auto ended = Clock::now();
    peer.close_now();
    Outcome outcome = run.finish();
    expect_watch_ended(outcome, ended);
    EXPECT_EQ(outcome.outer_mounts, "0") << describe(outcome);
}

// --- The watch and its endings ------------------------------------------------

enum class Ending { Close, HalfClose, Reset };

struct EndingCase {
    const char *name;
    std::uint64_t bytes;
    Ending ending;
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name;
}

class WatchEnds : public Watchdog, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(WatchEnds, SignalsProcess1AndExitsZero) {
    const EndingCase &c = GetParam();
    Listener service;
    Session run(Launch({"127.0.0.1", service.port_text()}));
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    ASSERT_TRUE(peer.send_bytes(c.bytes)) << describe(run.finish());
    const auto ended = Clock::now();
    switch (c.ending) {
    case Ending::Close:
        peer.close_now();
        break;
    case Ending::Reset:
        peer.reset();
        break;
    case Ending::HalfClose:
        // The program closes its side in turn, having sent nothing.
        peer.shutdown_write();
        EXPECT_EQ(peer.drain(), std::optional<std::uint64_t>(0));
        break;
    }
    expect_watch_ended(run.finish(), ended);
}

// DataThenReset sends more than the sockets' buffers hold, so that the
// program is reading, past its connect, when the reset comes: a reset before
// connect returns fails the connect instead.
INSTANTIATE_TEST_SUITE_P(Cases, WatchEnds,
                         ::testing::Values(EndingCase{"CloseAtOnce", 0, Ending::Close},
                                           EndingCase{"DataThenClose", 32u << 20, Ending::Close},
                                           EndingCase{"HalfClose", 0, Ending::HalfClose},
                                           EndingCase{"DataThenHalfClose", 32u << 20,
                                                      Ending::HalfClose},
                                           EndingCase{"Reset", 0, Ending::Reset},
                                           EndingCase{"DataThenReset", 32u << 20, Ending::Reset}),
                         case_name);

// No socket option of its own: a keep-alive or a time-out would end a watch
// that the connection alone may end. Read while it watches, from a copy of
// its descriptor, against a fresh socket of the test's to the same service.
TEST_F(Watchdog, WatchedSocketHasTheSystemsOwnOptions) {
    Listener service;
    Session run(Launch({"127.0.0.1", service.port_text()}));
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    const pid_t pid = run.program_pid();
    ASSERT_GT(pid, 0);
    // A byte read means the program is past its set-up, in the watch.
    ASSERT_TRUE(peer.send_bytes(1));
    auto deadline = Clock::now() + kPatience;
    for (int unacknowledged = -1;; std::this_thread::sleep_for(milliseconds(5))) {
        ASSERT_LT(Clock::now(), deadline) << "the program never read the byte sent";
        if (ioctl(peer.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
            unread_bytes_of(pid) == 0)
            break;
    }
    std::string why;
    const std::vector<std::string> watched = tcp_socket_options_of(pid, &why);
    ASSERT_FALSE(watched.empty()) << "cannot read the watched socket: " << why;

    Connection own(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(service.port());
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(own.fd(), reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    Connection accepted = service.accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(watched, tcp_socket_options(own.fd()));

    const auto ended = Clock::now();
    peer.close_now();
    expect_watch_ended(run.finish(), ended);
}

TEST_F(Watchdog, SilentConnectionKeepsTheWatch) {
    Listener service;
    Session run(Launch({"127.0.0.1", service.port_text()}));
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    EXPECT_TRUE(run.still_running_after(milliseconds(700)));
    EXPECT_FALSE(run.sigterm_seen());
    const auto ended = Clock::now();
    peer.shutdown_write();
    EXPECT_EQ(peer.drain(), std::optional<std::uint64_t>(0));
    expect_watch_ended(run.finish(), ended);
}

// No handler of its own: a SIGTERM to the program ends it, and process 1 is
// left alone.
TEST_F(Watchdog, TerminatedWatchdogSignalsNobody) {
    Listener service;
    Session run(Launch({"127.0.0.1", service.port_text()}));
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    pid_t pid = run.program_pid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    Outcome outcome = run.finish();
    SCOPED_TRACE(describe(outcome));
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_FALSE(outcome.process1_signalled());
    EXPECT_EQ(outcome.kills_of_process1, kNoSignal);
    EXPECT_EQ(outcome.other_kills, std::vector<std::string>{});
    EXPECT_EQ(outcome.err, "");
}

// fake-init itself: the program runs in a session and process group of
// its own, and a signal to anything but process 1 (its process group, every
// process) is refused and named, so that a program that sent one could not
// end the run that tests it.
TEST_F(Watchdog, SignalsBeyondProcess1AreRefusedAndNamed) {
    if (!launcher().empty())
        GTEST_SKIP() << "a check of fake-init itself, made without a launcher";
    Launch launch({"-c", "kill -TERM 0; kill -TERM -1; "
                         "read -r pid comm state parent group session rest </proc/$$/stat; "
                         "[ $group = $$ ] && [ $session = $$ ] && echo alone"});
    launch.program = "/bin/sh";
    Outcome outcome = run_to_end(launch);
    SCOPED_TRACE(describe(outcome));
    EXPECT_EQ(outcome.other_kills, (std::vector<std::string>{"kill(0, 15)", "kill(-1, 15)"}));
    EXPECT_EQ(outcome.out, "alone\n") << "not alive, or not in a session of its own";
    EXPECT_FALSE(outcome.process1_signalled());
}

} // namespace
