// What ARMv5 lacks and the C++ runtime needs: atomic read-modify-write
// operations and the thread pointer, through the helpers Linux maps into
// every ARM process at fixed addresses (the kernel user helpers, described
// in the kernel's Documentation/arm/kernel_user_helpers.rst).
//
// With no exclusive loads and stores before ARMv6, the compiler turns each
// atomic operation into a call of a __sync_* function of the size at hand,
// and each thread-local access into a call of __aeabi_read_tp. Zig's runtime
// has no __sync_* functions for this processor, and the __aeabi_read_tp
// that the link picks, Zig's own, reads the ARMv6K thread register: an
// undefined instruction here. Only the sizes and operations that the
// runtime uses are defined, so a link that needs another one fails instead
// of running without it.
//
// Built for ARMv5 only, and outside link-time optimisation: the calls appear
// when machine code is made, after the optimiser has decided what to keep.
//
// SPDX-License-Identifier: MIT

#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte lanes below are little-endian");

namespace {

// Stores desired in *word if it holds expected, as one step that no other
// thread can split, with the barriers that needs. Zero if it stored. The
// kernel makes it a sequence that restarts when interrupted on one
// processor, and an exclusive load and store where the processor has them.
using KernelCmpxchg = int (*)(std::uint32_t expected, std::uint32_t desired,
                              volatile std::uint32_t *word);
using KernelBarrier = void (*)();

const auto kernel_cmpxchg = reinterpret_cast<KernelCmpxchg>(0xffff0fc0);
const auto kernel_memory_barrier = reinterpret_cast<KernelBarrier>(0xffff0fa0);

// A byte, half-word or word at some address, as a lane of the aligned word
// that holds it: the kernel's helper swaps whole words only.
template <unsigned Bytes> struct Lane {
    static_assert(Bytes == 1 || Bytes == 2 || Bytes == 4);
    explicit Lane(volatile void *target)
        : word(reinterpret_cast<volatile std::uint32_t *>(reinterpret_cast<std::uintptr_t>(target) &
                                                          ~std::uintptr_t{3})),
          shift(8 * (reinterpret_cast<std::uintptr_t>(target) & 3)) {}

    static constexpr std::uint32_t mask = ~std::uint32_t{0} >> (32 - 8 * Bytes);
    volatile std::uint32_t *word;
    unsigned shift;

    std::uint32_t in(std::uint32_t whole) const {
        return (whole >> shift) & mask;
    }
    std::uint32_t with(std::uint32_t whole, std::uint32_t value) const {
        return (whole & ~(mask << shift)) | ((value & mask) << shift);
    }
};

// Compare and swap; returns the value seen. A change to the neighbours of a
// narrow value in between makes the word differ and the attempt repeat.
// Narrow arguments are masked, whether or not the caller extended them.
template <unsigned Bytes>
std::uint32_t compare_and_swap(volatile void *target, std::uint32_t expected,
                               std::uint32_t desired) {
    Lane<Bytes> lane(target);
    expected &= lane.mask;
    for (;;) {
        std::uint32_t before = *lane.word;
        std::uint32_t seen = lane.in(before);
        if (seen != expected) {
            // A failed __sync compare and swap is still a full barrier.
            kernel_memory_barrier();
            return seen;
        }
        if (kernel_cmpxchg(before, lane.with(before, desired), lane.word) == 0)
            return seen;
    }
}

// Replaces the value with update(value) in one atomic step; returns the
// value it replaced.
template <unsigned Bytes, typename Update>
std::uint32_t fetch_and_update(volatile void *target, Update update) {
    Lane<Bytes> lane(target);
    for (;;) {
        std::uint32_t before = *lane.word;
        std::uint32_t old = lane.in(before);
        if (kernel_cmpxchg(before, lane.with(before, update(old)), lane.word) == 0)
            return old;
    }
}

} // namespace

// Declared under names of their own: the __sync names are the compiler's
// built-in functions, which C++ code cannot define as such.
extern "C" {
std::uint32_t sync_val_compare_and_swap_1(volatile void *, std::uint32_t,
                                          std::uint32_t) __asm__("__sync_val_compare_and_swap_1");
std::uint32_t sync_val_compare_and_swap_4(volatile void *, std::uint32_t,
                                          std::uint32_t) __asm__("__sync_val_compare_and_swap_4");
std::uint32_t sync_lock_test_and_set_1(volatile void *,
                                       std::uint32_t) __asm__("__sync_lock_test_and_set_1");
std::uint32_t sync_fetch_and_add_4(volatile void *,
                                   std::uint32_t) __asm__("__sync_fetch_and_add_4");
void __aeabi_read_tp();
}

std::uint32_t sync_val_compare_and_swap_1(volatile void *target, std::uint32_t expected,
                                          std::uint32_t desired) {
    return compare_and_swap<1>(target, expected, desired);
}

std::uint32_t sync_val_compare_and_swap_4(volatile void *target, std::uint32_t expected,
                                          std::uint32_t desired) {
    return compare_and_swap<4>(target, expected, desired);
}

std::uint32_t sync_lock_test_and_set_1(volatile void *target, std::uint32_t value) {
    return fetch_and_update<1>(target, [value](std::uint32_t) { return value; });
}

std::uint32_t sync_fetch_and_add_4(volatile void *target, std::uint32_t value) {
    return fetch_and_update<4>(target, [value](std::uint32_t old) { return old + value; });
}

// The thread pointer from the kernel's helper at 0xffff0fe0, which returns
// it in r0 and changes nothing else, as callers of __aeabi_read_tp expect:
// so this builds the address in r0 alone and jumps there, and the helper
// returns straight to the caller.
[[gnu::naked]] void __aeabi_read_tp() {
    __asm__("mvn r0, #0xf000\n\t" // 0xffff0fff
            "sub r0, r0, #31\n\t" // 0xffff0fe0
            "bx r0");
}
