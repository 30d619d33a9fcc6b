// What every end-to-end test expects of a run, and the fixture that skips
// where no fresh PID namespace can be made.
#pragma once

#include "harness.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// For a case this machine cannot run (no namespaces, not root, a program
// that cannot be traced): skipped, with why, but failed under CI=true, where
// the machine is made to run everything. What the build or the launcher
// under test rules out is a plain GTEST_SKIP, everywhere.
#define SKIP_ON_THIS_MACHINE(why)                                                                  \
    do {                                                                                           \
        const std::string reason_ = (why);                                                         \
        if (::harness::skips_fail())                                                               \
            GTEST_FAIL() << "CI=true, so this must run here, but " << reason_;                     \
        else                                                                                       \
            GTEST_SKIP() << reason_;                                                               \
    } while (false)

namespace harness {

// The program is process 2: the only child of the fake process 1.
inline const std::vector<long> kFromProgram = {2};
inline const std::vector<int> kOneSigterm = {SIGTERM};
inline const std::vector<int> kNoSignal = {};
// No TCP socket open at the one kill call.
inline const std::vector<std::string> kClosedAtKill = {"0"};

class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = namespaces_unavailable();
        if (!why.empty())
            SKIP_ON_THIS_MACHINE(why);
    }
};

// How soon after the connection's end process 1 must have its SIGTERM: far
// above what any build takes, under valgrind or an emulator on two busy
// CPUs too (docs/testing.md shows what they took), and well short of a
// delay anyone would notice.
constexpr milliseconds kReactionBound{1000};

// The watch ended: one SIGTERM to process 1, from the program, soon after
// the connection's end (where the test knows when that was), and silence.
inline void expect_watch_ended(const Outcome &outcome,
                               std::optional<Clock::time_point> connection_ended) {
    SCOPED_TRACE(describe(outcome));
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.sigterm_from, kFromProgram);
    EXPECT_EQ(outcome.kills_of_process1, kOneSigterm);
    EXPECT_EQ(outcome.tcp_at_kills, kClosedAtKill) << "the socket must be closed before the signal";
    EXPECT_EQ(outcome.other_kills, std::vector<std::string>{})
        << "signals to other processes than process 1";
    EXPECT_EQ(outcome.launcher_complaints, "");
    if (connection_ended && !outcome.sigterm_ns.empty()) {
        // Both clocks are CLOCK_MONOTONIC, as steady_clock is on Linux.
        const long long ended = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    connection_ended->time_since_epoch())
                                    .count();
        const double seconds = static_cast<double>(outcome.sigterm_ns[0] - ended) / 1e9;
        EXPECT_GE(seconds, 0.0) << "SIGTERM before the connection ended";
        EXPECT_LT(seconds, std::chrono::duration<double>(kReactionBound).count())
            << "SIGTERM " << seconds << " s after the connection ended";
        record_reaction(seconds);
    }
}

// The watch never started, or its signal could not be sent: the report, exit
// status 1, and nobody signalled. Only the second makes a kill call.
template <typename Matcher>
void expect_failure(const Outcome &outcome, Matcher report,
                    const std::vector<int> &kills = kNoSignal) {
    SCOPED_TRACE(describe(outcome));
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, report);
    EXPECT_FALSE(outcome.process1_signalled());
    EXPECT_EQ(outcome.kills_of_process1, kills);
    EXPECT_EQ(outcome.tcp_at_kills, std::vector<std::string>(kills.size(), "0"))
        << "the socket must be closed before the signal";
    EXPECT_EQ(outcome.other_kills, std::vector<std::string>{})
        << "signals to other processes than process 1";
    EXPECT_EQ(outcome.launcher_complaints, "");
}

} // namespace harness
