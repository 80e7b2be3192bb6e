/*
 * Builds the screen's fixed inputs from one seeded MT19937 stream, hashes a result's bit patterns
 * with FNV-1a, and compares differing results element by element against the exact product.
 * check_variants skips elements where every result has the same bits; elsewhere it asks
 * element_errors for each finite result's error and scales it by gamma_n times the exact sum of
 * |a||b|.
 */
#include "core_products.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "accuracy.hpp"
#include "random_fill.hpp"

namespace {
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Bits, not values: -0.0 and 0.0 differ, and a NaN equals itself.
std::uint64_t bits_of(double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}
}  // namespace

ScreenInputs screen_inputs() {
  const std::int32_t count = kScreenSize * kScreenSize;
  ScreenInputs in{std::vector<double>(static_cast<std::size_t>(count)),
                  std::vector<double>(static_cast<std::size_t>(count))};
  std::mt19937 generator(kScreenSeed);
  fill_uniform(generator, in.a.data(), count);
  fill_uniform(generator, in.b.data(), count);
  return in;
}

std::uint64_t result_hash(const double* c, std::int64_t count) {
  std::uint64_t h = kFnvOffset;
  for (std::int64_t i = 0; i < count; ++i) {
    // XOR then multiply, the FNV-1a step, applied to each 64-bit pattern whole rather than byte by
    // byte.
    h = (h ^ bits_of(c[i])) * kFnvPrime;
  }
  return h;
}

std::vector<VariantCheck> check_variants(const ScreenInputs& inputs,
                                         const std::vector<const double*>& results) {
  const int count = static_cast<int>(results.size());
  std::vector<VariantCheck> checks(results.size());
  std::vector<double> values(results.size());
  std::vector<double> finite;
  std::vector<double> errors(results.size());
  const double gamma = gamma_bound(kScreenSize);
  const std::int64_t elements = std::int64_t{kScreenSize} * kScreenSize;
  for (std::int64_t e = 0; e < elements; ++e) {
    bool agree = true;
    for (int r = 0; r < count; ++r) {
      values[r] = results[r][e];
      // Compared as bit patterns with the first result: two identical NaNs agree, while 0.0 and
      // -0.0 do not.
      agree = agree && bits_of(values[r]) == bits_of(values[0]);
    }
    if (agree) {
      continue;
    }
    finite.clear();
    // Only finite values go to element_errors, so errors holds them packed together; next walks it
    // in step with the finite results below.
    for (const double v : values) {
      if (std::isfinite(v)) {
        finite.push_back(v);
      }
    }
    double exact = 0;
    double magnitude = 0;
    element_errors(inputs.a.data(), inputs.b.data(), kScreenSize, kScreenSize, e / kScreenSize,
                   e % kScreenSize, finite.data(), static_cast<int>(finite.size()), &exact,
                   &magnitude, errors.data());
    const double bound = gamma * magnitude;
    std::size_t next = 0;
    for (int r = 0; r < count; ++r) {
      VariantCheck& check = checks[static_cast<std::size_t>(r)];
      ++check.differing;
      double of_bound = std::numeric_limits<double>::infinity();
      if (std::isfinite(values[r])) {
        const double error = std::fabs(errors[next++]);
        // With a zero bound, as when every product at this element is zero, any nonzero error is
        // infinitely far out and a zero error scores 0.
        of_bound = bound > 0 ? error / bound : (error > 0 ? of_bound : 0.0);
      }
      if (of_bound > 1.0) {
        ++check.beyond;
      }
      check.worst_of_bound = std::fmax(check.worst_of_bound, of_bound);
    }
  }
  return checks;
}
