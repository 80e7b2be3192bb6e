/*
 * Checks the screen's known answer from several sides. The plain scalar loop's result, hashed,
 * must equal kNaiveKnownHash, and so must every naive variant that runs on this CPU. That result
 * must lie within gamma_bound(kScreenSize) times each element's magnitude of the exact product.
 * The hash must change when any of several single bits is flipped. check_variants must sort
 * disagreeing results by that bound. scalar_result rebuilds the reference from screen_inputs on
 * each call, and with_bit_flipped makes the corrupted copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "accuracy.hpp"
#include "core_products.hpp"
#include "kernels/kernels.hpp"
#include "scalar_product.hpp"

namespace {

// The first factor is widened to 64 bits before the multiply, so the element count cannot overflow
// int.
constexpr std::int64_t kElements = std::int64_t{kScreenSize} * kScreenSize;

std::vector<double> scalar_result() {
  const ScreenInputs in = screen_inputs();
  // No zeroing is needed: scalar_product assigns every element rather than adding into it.
  std::vector<double> c(static_cast<std::size_t>(kElements));
  scalar_product(in.a.data(), in.b.data(), kScreenSize, c.data());
  return c;
}

double with_bit_flipped(double x, int bit) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  // IEEE double layout: bit 0 is the lowest mantissa bit, 52 the lowest exponent bit, 63 the sign.
  bits ^= std::uint64_t{1} << bit;
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

// The known answer the tool holds is the plain loop's, and every build of
// the naive loop this CPU runs gives it too.
TEST(CoreScreen, NaiveKnownHashIsThePlainScalarLoops) {
  const std::vector<double> plain = scalar_result();
  EXPECT_EQ(result_hash(plain.data(), kElements), kNaiveKnownHash);
  const ScreenInputs in = screen_inputs();
  for (int v = 0; v < naive_variant_count(); ++v) {
    if (!naive_variant_runs_here(v)) {
      continue;
    }
    // Starts at zero so that each variant's sums begin where scalar_product's do.
    std::vector<double> c(static_cast<std::size_t>(kElements), 0.0);
    naive_variant_function(v)(in.a.data(), in.b.data(), kScreenSize, kScreenSize, kScreenSize,
                              c.data());
    EXPECT_EQ(result_hash(c.data(), kElements), kNaiveKnownHash) << naive_variant_level(v);
  }
}

// ... and that product lies within the rounding bound of the exact one.
TEST(CoreScreen, NaiveProductIsWithinTheExactBound) {
  const ScreenInputs in = screen_inputs();
  const std::vector<double> c = scalar_result();
  const double gamma = gamma_bound(kScreenSize);
  for (std::int64_t e = 0; e < kElements; ++e) {
    double exact = 0, magnitude = 0, error = 0;
    // Element e of the row-major result is row e / kScreenSize, column e % kScreenSize; one
    // result, count 1.
    element_errors(in.a.data(), in.b.data(), kScreenSize, kScreenSize, e / kScreenSize,
                   e % kScreenSize, &c[static_cast<std::size_t>(e)], 1, &exact, &magnitude, &error);
    ASSERT_LE(std::fabs(error), gamma * magnitude) << "element " << e;
  }
}

TEST(CoreScreen, AnyOneBitOfAnyElementChangesTheHash) {
  std::vector<double> c = scalar_result();
  const std::uint64_t known = result_hash(c.data(), kElements);
  // First, middle and last elements, each with a low and a middle mantissa bit, the lowest
  // exponent bit and the sign.
  for (const std::int64_t e : {std::int64_t{0}, kElements / 2, kElements - 1}) {
    for (const int bit : {0, 31, 52, 63}) {
      const double kept = c[static_cast<std::size_t>(e)];
      c[static_cast<std::size_t>(e)] = with_bit_flipped(kept, bit);
      EXPECT_NE(result_hash(c.data(), kElements), known) << e << " bit " << bit;
      c[static_cast<std::size_t>(e)] = kept;
    }
  }
  // Every flip was undone, so the hash returns to the known one.
  EXPECT_EQ(result_hash(c.data(), kElements), known);
}

// Two results that disagree: the exact product says which, if either, is
// beyond the bound, and a last-bit difference convicts neither.
TEST(CoreScreen, DisagreeingResultsAreSetAgainstTheExactProduct) {
  const std::vector<double> good = scalar_result();
  std::vector<double> low = good;
  // low differs only in the last bit of one element; high flips mantissa bit 40, far above the
  // rounding bound; nan has a NaN at 300.
  low[100] = with_bit_flipped(low[100], 0);
  std::vector<double> high = good;
  high[200] = with_bit_flipped(high[200], 40);
  std::vector<double> nan = good;
  nan[300] = std::nan("");

  const ScreenInputs in = screen_inputs();
  const auto last_bit = check_variants(in, {good.data(), low.data()});
  ASSERT_EQ(last_bit.size(), 2U);
  for (const VariantCheck& v : last_bit) {
    EXPECT_EQ(v.differing, 1);
    EXPECT_EQ(v.beyond, 0);
    EXPECT_LT(v.worst_of_bound, 1.0);
  }
  const auto high_bit = check_variants(in, {good.data(), high.data(), nan.data()});
  ASSERT_EQ(high_bit.size(), 3U);
  EXPECT_EQ(high_bit[0].beyond, 0);
  // good differs from high at 200 and from nan at 300, yet is within the bound at both; a NaN's
  // ratio to the bound is infinite.
  EXPECT_EQ(high_bit[0].differing, 2);
  EXPECT_EQ(high_bit[1].beyond, 1);
  EXPECT_GT(high_bit[1].worst_of_bound, 1.0);
  EXPECT_EQ(high_bit[2].beyond, 1);
  EXPECT_TRUE(std::isinf(high_bit[2].worst_of_bound));
  EXPECT_TRUE(check_variants(in, {good.data(), good.data()})[0].differing == 0);
}

}  // namespace
