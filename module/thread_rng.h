// Per-thread xorshift64* generator: picks one call or request in 100 (output modulo 100
// equal to 11) for sampling.
#pragma once

#include <cstdint>

constexpr uint64_t kThreadRngPickModulus = 100;
constexpr uint64_t kThreadRngPickValue = 11;

// A seed from the kernel, /dev/urandom, or the clock, process id and state address.
uint64_t thread_rng_seed_value();
// Seeds this thread's state at module start (a zero seed is replaced).
void thread_rng_seed();
// One step; seeds an unseeded state first. 0 when the draw was skipped (the seed came out
// zero), else 1 and the output in *out.
int thread_rng_next(uint64_t* out);
// 1 when the next draw picks (output modulo 100 is 11).
int thread_rng_pick();

// The generator step on a given state (tests).
uint64_t thread_rng_step(uint64_t* state);
