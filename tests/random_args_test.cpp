// Randomized argument vectors. Whatever it is given, the program ends by
// itself with status 0 or 1, never by a signal, writes nothing on standard
// output and at most one line on standard error, and signals process 1 only
// after a connection it made has ended.
//
// Every case runs in a network namespace that has nothing but loopback, with
// a host table of its own and a name server that answers "no such name", so
// no random address reaches beyond this machine.
//
// The cases are the same from run to run. CONN_WATCHDOG_RANDOM_BASE (a
// number) picks another set, CONN_WATCHDOG_RANDOM_CASES says how many, and
// CONN_WATCHDOG_RANDOM_CASE replays a single one, as a failure says.

#include "expect.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

constexpr std::uint64_t kDefaultBase = 20261220;
constexpr long kDefaultCases = 300;
// The kernel's limit for one argument, less its terminating NUL.
constexpr std::size_t kLongest = 32 * 4096 - 1;

// The fallback serves only when the variable is unset. One that is set but holds no number reads
// as 0, and trailing text after a number is ignored.
long env_number(const char *name, long fallback) {
    const char *text = std::getenv(name);
    return text ? std::strtol(text, nullptr, 10) : fallback;
}

// Every draw of a case comes from one engine, so the order and number of draws is part of the
// case: one draw added or removed changes all that follow, and an old case number then replays
// something else. The distribution's algorithm belongs to the standard library, so another library
// may turn the same seed into other arguments.
class Generator {
  public:
    explicit Generator(std::uint64_t value) : bits_(value) {}

    // Needs n of at least 1: the bounds are inclusive, and n - 1 would wrap round for 0.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(bits_);
    }
    // below(100) gives 0 to 99, so chance(30) holds for 0 to 29, thirty values in a hundred.
    bool chance(int percent) {
        return below(100) < static_cast<std::size_t>(percent);
    }
    // The list must not be empty. The result refers into it, so with a braced list it must be
    // copied within the same full expression, as the callers here do.
    template <typename T> const T &pick(const std::vector<T> &from) {
        return from[below(from.size())];
    }

    // Gives 1 to longest bytes, never an empty text. A NUL would end the argument early, since the
    // program receives C strings.
    std::string bytes(std::size_t longest) {
        std::string text(1 + below(longest), '\0');
        for (char &c : text)
            c = static_cast<char>(1 + below(255)); // anything but NUL
        return text;
    }

    std::string blanks() {
        return std::string(below(3), pick<char>({' ', '\t', '\n', '\v', '\f', '\r'}));
    }

    // A number near one of the edges that matter, with what strtol skips
    // before it and ignores after it.
    std::string number() {
        // Most sit on either side of a limit: 65535 and 65536 for a port, 2147483647 and
        // 2147483648 for a signed 32-bit number. Others catch truncation: 4294967296 cut to 32
        // bits is 0.
        static const std::vector<std::string> edges = {"0",
                                                       "1",
                                                       "65535",
                                                       "65536",
                                                       "70000",
                                                       "2147483647",
                                                       "2147483648",
                                                       "-2147483648",
                                                       "-2147483649",
                                                       "4294967295",
                                                       "4294967296",
                                                       "9223372036854775807",
                                                       "9223372036854775808",
                                                       "99999999999999999999",
                                                       "0x1F90",
                                                       "1e3",
                                                       "08",
                                                       "-0"};
        // The cast makes about half of the raw 64-bit draws negative.
        std::string text =
            chance(70) ? pick(edges) : std::to_string(static_cast<long long>(bits_()));
        return decorate(text);
    }

    // Each step works on the result of the one before, so a sign can land before blanks and zeros
    // before a sign. From 8080, "+8080" may become "00+8080", which strtol reads as 0. A decorated
    // port therefore need not name the listener any more.
    std::string decorate(std::string text) {
        if (chance(30))
            text = blanks() + text;
        if (chance(20))
            text = pick<std::string>({"+", "-", "+-", "--", "++"}) + text;
        if (chance(20))
            text = std::string(below(20), '0') + text;
        // The whole list is built before one entry is picked, so bytes(8) uses up draws even when
        // its text is not chosen.
        if (chance(30))
            text += pick<std::string>({"/tcp", "abc", " ", ".5", "\n", ":80", bytes(8)});
        return text;
    }

    std::string address() {
        static const std::vector<std::string> loopback = {"127.0.0.1", "127.1",     "2130706433",
                                                          "0x7f.1",    "localhost", "0.0.0.0"};
        static const std::vector<std::string> others = {
            "::1",      "::ffff:127.0.0.1", "",           " ",  "no-such-host.test",
            "10.0.0.1", "255.255.255.255",  "127.0.0.1 ", "-1", "%",
            "a..b",     "127.0.0.256"};
        switch (below(6)) {
        case 0:
            return bytes(64);
        case 1:
            return bytes(kLongest);
        case 2:
        case 3:
            return pick(loopback);
        default:
            return pick(others);
        }
    }

    // Half of the draws start from the listener's own port; without them hardly any case would
    // connect.
    std::string port(const std::string &listening) {
        switch (below(6)) {
        case 0:
        case 1:
        case 2:
            return decorate(listening);
        case 3:
            return bytes(chance(80) ? 16 : kLongest);
        case 4:
            return pick<std::string>({"", " ", "+", "-", "\t"});
        default:
            return number();
        }
    }

    std::vector<std::string> arguments(const std::string &listening) {
        std::vector<std::string> args;
        // Six of the ten entries are 2, so most vectors have just the address and the port; 0, 1,
        // 3 and 9 come up once in ten each.
        std::size_t count = pick<std::size_t>({0, 1, 2, 2, 2, 2, 2, 2, 3, 9});
        if (count >= 1)
            args.push_back(address());
        if (count >= 2)
            args.push_back(port(listening));
        // Up to a whole MiB of arguments after the two that count.
        bool huge = count > 3;
        while (args.size() < count)
            args.push_back(huge ? bytes(kLongest) : bytes(32));
        return args;
    }

  private:
    std::mt19937_64 bits_;
};

// Quotes and backslashes are escaped too, so the end of each argument stays clear; a newline shows
// as \x0a.
std::string show(const std::vector<std::string> &args) {
    std::ostringstream text;
    for (const auto &arg : args) {
        text << " \"";
        for (std::size_t i = 0; i < arg.size() && i < 80; ++i) {
            // Where char is signed, a byte such as 0xe9 would be negative and index before the
            // digit table.
            unsigned char c = static_cast<unsigned char>(arg[i]);
            if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
                text << "\\x"
                     << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
            else
                text << arg[i];
        }
        if (arg.size() > 80)
            text << "...(" << arg.size() << " bytes)";
        text << "\"";
    }
    return text.str();
}

// The first newline must also be the last character, which rules out a second line. Only the start
// is compared, as the reason after it varies.
bool one_report_line(const std::string &err) {
    static const std::vector<std::string> reports = {
        "Usage: ", "Invalid port: ", "Invalid address: ", "Failed to create socket: ",
        "Failed to connect to server: "};
    if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1)
        return false;
    for (const auto &start : reports)
        if (err.rfind(start, 0) == 0)
            return true;
    return false;
}

TEST_F(Watchdog, RandomArgumentVectors) {
    if (geteuid() != 0)
        SKIP_ON_THIS_MACHINE("needs root for a network namespace and a name server of its own");
    PrivateNetwork net;
    if (!net.ok())
        SKIP_ON_THIS_MACHINE("cannot make a network namespace with loopback up here");
    std::unique_ptr<NoSuchNameServer> dns;
    std::unique_ptr<Listener> service;
    // A socket stays in the network namespace it was made in, so both are made inside, then used
    // from out here.
    net.inside([&] {
        dns = std::make_unique<NoSuchNameServer>();
        service = std::make_unique<Listener>();
    });
    ASSERT_TRUE(dns->ok());
    TempFile hosts("127.0.0.1 localhost\n");
    TempFile resolv("nameserver " + dns->address() + "\noptions timeout:1 attempts:1\n");

    const auto base =
        static_cast<std::uint64_t>(env_number("CONN_WATCHDOG_RANDOM_BASE", kDefaultBase));
    long first = 0, last = env_number("CONN_WATCHDOG_RANDOM_CASES", kDefaultCases);
    if (std::getenv("CONN_WATCHDOG_RANDOM_CASE")) {
        first = env_number("CONN_WATCHDOG_RANDOM_CASE", 0);
        last = first + 1;
    }
    int failures = 0, connected_runs = 0;
    for (long i = first; i < last && failures < 5; ++i) {
        // The seed depends on base and i alone, so one case can be replayed without those before
        // it. The multiplier is odd, so different i give different seeds.
        Generator generate(base ^ (0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1)));
        Launch launch(generate.arguments(service->port_text()));
        launch.netns = net.path();
        launch.binds = {{hosts.path(), "/etc/hosts"}, {resolv.path(), "/etc/resolv.conf"}};

        // Whatever connects is let go at once, so that the watch ends.
        bool connected = false;
        Session run(launch);
        auto deadline = Clock::now() + kPatience;
        do {
            if (service->has_pending_connection(milliseconds(2))) {
                service->accept(milliseconds(0)).close_now();
                connected = true;
            }
        } while (run.still_running_after(milliseconds(2)) && Clock::now() < deadline);
        Outcome outcome = run.finish(milliseconds(1000));
        // A connection may arrive after the last poll. Missed here, it would make this case look
        // unconnected and be counted for the next one, as all cases share the listener.
        while (service->has_pending_connection(milliseconds(0))) {
            service->accept(milliseconds(0)).close_now();
            connected = true;
        }
        connected_runs += connected;

        std::ostringstream replay;
        replay << "replay with CONN_WATCHDOG_RANDOM_BASE=" << base
               << " CONN_WATCHDOG_RANDOM_CASE=" << i << "\nargs:" << show(launch.args) << "\n"
               << describe(outcome);
        SCOPED_TRACE(replay.str());
        // Whether a connection arrived decides which ending is right, not the arguments, whose
        // meaning depends on the resolver and on strtol.
        bool ok =
            outcome.finished && outcome.signal == 0 && outcome.out.empty() &&
            outcome.exit_status == (connected ? 0 : 1) &&
            outcome.sigterm_from == (connected ? kFromProgram : std::vector<long>{}) &&
            outcome.kills_of_process1 == (connected ? kOneSigterm : kNoSignal) &&
            outcome.tcp_at_kills == (connected ? kClosedAtKill : std::vector<std::string>{}) &&
            outcome.other_kills.empty() &&
            (connected ? outcome.err.empty() : one_report_line(outcome.err));
        EXPECT_TRUE(ok) << (connected ? "connected" : "never connected");
        failures += !ok;
    }
    std::cout << "ran cases " << first << " to " << last - 1 << " from base " << base << "; "
              << connected_runs << " of them connected\n";
    // Roughly 0.8 × 1/3 × 1/2, or 13 in 100 cases, pair a loopback address with the listener's
    // port, before decoration spoils some. A short run or a single replay may rightly have none.
    if (last - first > 50) {
        EXPECT_GT(connected_runs, 0) << "no case ever connected: the cases test nothing";
    }
}

} // namespace
