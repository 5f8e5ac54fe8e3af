#pragma once

// What the processor can run, for code that picks a vector form at start-up.

namespace tovrelin {

// Safe to ask from static initialisers, which may run before the compiler's own processor check.
inline bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace tovrelin

// A helper of an AVX2 function: compiled for AVX2 and inlined into its caller, which must itself be
// chosen only when processorHasAvx2().
#define TOVRELIN_AVX2 __attribute__((target("avx2"), always_inline)) inline
