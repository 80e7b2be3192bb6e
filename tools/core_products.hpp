// The core screen's fixed products: their inputs, the hash of a result's
// bits, the naive product's known answer, and results that disagree set
// against the exact product. Pure: no threads, no clock, no OS.
#pragma once

#include <cstdint>
#include <vector>

// Each product is n x n times n x n: 3 x 72 KiB, inside any x86-64 or Arm
// server core's L2, so that both products are bound by the core, not by
// memory.
constexpr std::int32_t kScreenSize = 96;
constexpr std::uint32_t kScreenSeed = 20211;

// A then B, each row-major, from one MT19937 stream seeded kScreenSeed:
// the program's own fill.
struct ScreenInputs {
  std::vector<double> a;
  std::vector<double> b;
};
ScreenInputs screen_inputs();

// FNV-1a over the elements' 64-bit patterns, in index order, a word at a
// time: each step is a bijection of the state, so results that differ in
// one element always differ in their hash.
std::uint64_t result_hash(const double* c, std::int64_t count);

// The hash of the naive loop's product of screen_inputs(): it adds each
// element's products one at a time in a fixed order, unfused, so every
// build on every CPU gives these bits. A test derives it anew.
constexpr std::uint64_t kNaiveKnownHash = 0x749f8ceca116ba0fULL;

// One result of the library's product, as others disagree with it.
struct VariantCheck {
  std::int64_t differing = 0;  // elements where not every result has its value
  std::int64_t beyond = 0;     // of those, its own beyond the error bound
  double worst_of_bound = 0;   // its largest |error| / bound there; +inf if not finite
};

// Results of the same product that differ, set element by element against
// the exact product: wherever they do not all agree, each result's error
// against gamma_n * sum |a||b|, the bound for any order of summation,
// fused or not. A result that is not a finite number there is beyond it.
std::vector<VariantCheck> check_variants(const ScreenInputs& inputs,
                                         const std::vector<const double*>& results);
