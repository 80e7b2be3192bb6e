// The benchmark's own arithmetic over row-major matrices of doubles.
//
// Element (r, c) of an R x C matrix lives at index r * C + c. Counts are
// 32-bit signed; a count <= 0 means "no work". The kernels are compiled with
// floating-point contraction off, so every product is rounded before it is
// added, exactly as written.
#pragma once

#include <cstdint>

// C <- C + A * B, with A M x K, B K x N and C M x N, looping i, p, j.
// C must not overlap A or B. Each element of C receives its K products one
// at a time in increasing p, after its prior value. Runs the build of the
// loop chosen for this CPU (below); every build gives the same bits.
void simple_multiply(const double* A, const double* B, std::int32_t M, std::int32_t K,
                     std::int32_t N, double* C);

// Element (i, j) of simple_multiply's product into a zeroed C, by the same
// operations in the same order: for a few elements without the whole
// product. Same bits as the loop, whichever build it runs.
double simple_element(const double* A, const double* B, std::int32_t K, std::int32_t N,
                      std::int64_t i, std::int64_t j);

// The same loop is built once per instruction-set level, lowest first
// (index 0 runs on any CPU of the target), so that a program built for
// many machines still runs at its best on each; x86-64-v4 is built twice,
// preferring 256-bit and 512-bit vectors. simple_multiply runs the build
// naive_variant_for chooses for this CPU, once, at start-up.
using MultiplyFunction = void (*)(const double* A, const double* B, std::int32_t M, std::int32_t K,
                                  std::int32_t N, double* C);
int naive_variant_count();
int naive_variant_chosen();
// A build's name ("x86-64", "x86-64-v3", "x86-64-v4" (256-bit),
// "x86-64-v4-512", or the target's one build, e.g. "native") and its
// compiler flags; nullptr for an index out of range, as for
// naive_variant_function.
const char* naive_variant_level(int index);
const char* naive_variant_flags(int index);
// The instruction-set level a build needs: its name without the width.
const char* naive_variant_isa(int index);
// The vector width a build prefers: 256, 512, or 0 where its flags leave
// it to the compiler (and for an index out of range).
int naive_variant_width(int index);
MultiplyFunction naive_variant_function(int index);
bool naive_variant_runs_here(int index);

struct CpuIdentity;
// The build to run on `cpu`, given which instruction-set levels it
// supports: one of the highest level that runs, of the width that
// naive_vector_width gives for `cpu` where that level has builds of
// several widths. Public so that a test can ask it for any CPU.
int naive_variant_for(const CpuIdentity& cpu, bool (*supports_level)(const char* level));

// Sum of |P[i] - Q[i]| for i = 0 .. n-1, added strictly in index order
// into a single accumulator.
double abs_diff_sum(const double* P, const double* Q, std::int32_t n);
