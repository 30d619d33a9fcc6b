// The ARMv5 stand-ins for atomic instructions and the thread register
// (cmake/arm_kernel_helpers.cpp), under contention: threads update one shared
// word, bytes that share one word, and a counter behind a byte-wide lock, and
// each keeps a thread-local value. Any lost update or mixed-up thread shows
// in the totals. Built and run for ARMv5 only, under the emulator.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
constexpr std::uint32_t kRounds = 20000;

std::atomic<std::uint32_t> added{0};   // fetch_add: __sync_fetch_and_add_4
std::atomic<std::uint32_t> swapped{0}; // compare and swap: __sync_val_compare_and_swap_4
// One byte per thread, all in one word: swapping a byte must leave its
// neighbours alone (__sync_val_compare_and_swap_1).
struct alignas(4) Lanes {
    std::atomic<std::uint8_t> byte[kThreads];
} lanes;
std::atomic<std::uint8_t> lock{0}; // exchange: __sync_lock_test_and_set_1
std::uint32_t guarded = 0;         // only ever changed under the lock

thread_local std::uint32_t mine = 0; // through __aeabi_read_tp

// A lost release leaves the lock taken for good; give up on it in time, and
// the counter behind it comes up short.
bool take_lock() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (unsigned attempt = 1; lock.exchange(1) != 0; ++attempt)
        if (attempt % 1024 == 0 && std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

void work(int index) {
    mine = static_cast<std::uint32_t>(index) + 1;
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        added.fetch_add(1);
        std::uint32_t seen = swapped.load(std::memory_order_relaxed);
        while (!swapped.compare_exchange_weak(seen, seen + 1)) {
        }
        std::uint8_t byte = lanes.byte[index].load(std::memory_order_relaxed);
        while (
            !lanes.byte[index].compare_exchange_weak(byte, static_cast<std::uint8_t>(byte + 1))) {
        }
        if (!take_lock())
            return;
        ++guarded;
        lock.store(0);
        if (mine != static_cast<std::uint32_t>(index) + 1)
            return;
    }
}

int failures = 0;

void expect(const char *what, std::uint32_t actual, std::uint32_t wanted) {
    std::printf("%s: %u (expected %u)\n", what, actual, wanted);
    if (actual != wanted)
        ++failures;
}

} // namespace

int main() {
    // The main thread's own, set before the others write theirs: a thread
    // pointer that is not per thread lets them overwrite it.
    mine = 99;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(work, i);
    for (auto &thread : threads)
        thread.join();

    constexpr std::uint32_t total = kThreads * kRounds;
    expect("fetch_add of 4 bytes", added.load(), total);
    expect("compare and swap of 4 bytes", swapped.load(), total);
    for (int i = 0; i < kThreads; ++i)
        expect("compare and swap of 1 byte beside others", lanes.byte[i].load(), kRounds % 256);
    expect("counter behind an exchange of 1 byte", guarded, total);
    expect("thread-local value of the main thread", mine, 99);
    return failures == 0 ? 0 : 1;
}
