// A service that streams a whole GiB as fast as it can, then closes: the
// program reads it all with one small buffer, so its memory stays where it
// was once the data began to flow, and the ending is that of any close.

#include "expect.h"

#include <fstream>
#include <iostream>
#include <string>

using namespace harness;

namespace {

// Peak resident memory of a process, in KiB, or -1.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_F(Watchdog, GibibyteStreamLeavesMemoryFlat) {
    constexpr std::uint64_t kMiB = 1 << 20;
    constexpr std::uint64_t kWarmUp = 64 * kMiB, kTotal = 1024 * kMiB;
    Listener service;
    Session run(Launch({"127.0.0.1", service.port_text()}));
    Connection peer = service.accept();
    ASSERT_TRUE(peer.valid()) << describe(run.finish());
    pid_t pid = run.program_pid();
    ASSERT_GT(pid, 0);

    auto start = Clock::now();
    ASSERT_TRUE(peer.send_bytes(kWarmUp)) << describe(run.finish());
    long early = peak_kib(pid);
    ASSERT_TRUE(peer.send_bytes(kTotal - kWarmUp)) << describe(run.finish());
    long late = peak_kib(pid);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto ended = Clock::now();
    peer.close_now();
    expect_watch_ended(run.finish(), ended);

    std::cout << "VmHWM after 64 MiB: " << early << " KiB, after 1 GiB: " << late << " KiB; "
              << kTotal / kMiB / seconds << " MiB/s\n";
    RecordProperty("vmhwm_kib_after_64mib", std::to_string(early));
    RecordProperty("vmhwm_kib_after_1gib", std::to_string(late));
    // -1 for a reading that failed, which the difference would take as flat.
    ASSERT_GT(early, 0) << "no peak resident memory of process " << pid << " after 64 MiB";
    ASSERT_GT(late, 0) << "no peak resident memory of process " << pid << " after 1 GiB";
    // Flat: nothing of what was read is kept, so 960 MiB more must not
    // grow the peak, bar a few pages an emulator may touch late.
    EXPECT_LE(late - early, 64) << "peak resident memory grew while streaming";
}

} // namespace
