// matmul-naive-widths: which vector width the naive loop's AVX-512 builds
// should prefer on this CPU. It times every build of the highest level that
// runs here (on x86-64-v4: the 256-bit and the 512-bit one) at the
// program's shape, one product each per round, in an order turned every
// round, and prints each round, the median of the per-round ratios to the
// first build with their range, and the build the start-up rule picks.
// Every round checks that the builds gave the same bits. Run by hand:
// matmul-naive-widths [ROUNDS].
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/kernels.hpp"
#include "platform/cpu.hpp"
#include "platform/platform.hpp"
#include "problem.hpp"
#include "random_fill.hpp"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The builds of the instruction-set level that simple_multiply's choice
// belongs to.
std::vector<int> builds_of_the_chosen_level() {
  const char* isa = naive_variant_isa(naive_variant_chosen());
  std::vector<int> builds;
  for (int v = 0; v < naive_variant_count(); ++v) {
    if (std::strcmp(naive_variant_isa(v), isa) == 0) {
      builds.push_back(v);
    }
  }
  return builds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (argc > 2 || rounds < 1) {
    (void)std::fprintf(stderr, "usage: matmul-naive-widths [ROUNDS]\n");
    return 2;
  }
  const CpuIdentity cpu = cpu_identity();
  std::printf("CPU: %s family 0x%x model 0x%x; the rule picks %s\n", cpu.vendor, cpu.family,
              cpu.model, naive_variant_level(naive_variant_chosen()));
  const std::vector<int> builds = builds_of_the_chosen_level();
  if (builds.size() < 2) {
    std::printf("only one build of this level runs here (%s): nothing to compare\n",
                naive_variant_level(naive_variant_chosen()));
    return 0;
  }

  // As the program allocates them: the standard library's alignment.
  std::vector<double> A(static_cast<std::size_t>(M) * K);
  std::vector<double> B(static_cast<std::size_t>(K) * N);
  std::mt19937 generator(2026);
  fill_uniform(generator, A.data(), M * K);
  fill_uniform(generator, B.data(), K * N);
  std::vector<std::vector<double>> C(builds.size());
  std::vector<std::vector<double>> ms(builds.size());
  const std::int64_t frequency = counter_frequency();

  std::printf("round");
  for (const int v : builds) {
    std::printf("  %16s ms", naive_variant_level(v));
  }
  std::printf("  ratios to %s\n", naive_variant_level(builds[0]));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < builds.size(); ++i) {
      // Turned every round, so that neither build always runs first.
      const std::size_t b = (i + static_cast<std::size_t>(round)) % builds.size();
      C[b].assign(static_cast<std::size_t>(M) * N, 0.0);
      const std::int64_t t0 = counter_ticks();
      naive_variant_function(builds[b])(A.data(), B.data(), M, K, N, C[b].data());
      const std::int64_t t1 = counter_ticks();
      ms[b].push_back(1e3 * static_cast<double>(t1 - t0) / static_cast<double>(frequency));
    }
    std::printf("%5d", round + 1);
    for (std::size_t b = 0; b < builds.size(); ++b) {
      std::printf("  %19.1f", ms[b].back());
    }
    for (std::size_t b = 1; b < builds.size(); ++b) {
      std::printf("  %.3f", ms[0].back() / ms[b].back());
    }
    std::printf("\n");
    for (std::size_t b = 1; b < builds.size(); ++b) {
      if (C[b] != C[0]) {
        (void)std::fprintf(stderr, "matmul-naive-widths: %s and %s differ in round %d\n",
                           naive_variant_level(builds[0]), naive_variant_level(builds[b]),
                           round + 1);
        return 1;
      }
    }
  }
  for (std::size_t b = 1; b < builds.size(); ++b) {
    std::vector<double> ratios(ms[0].size());
    for (std::size_t r = 0; r < ratios.size(); ++r) {
      ratios[r] = ms[0][r] / ms[b][r];
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        "%s: median %.1f ms; %s: median %.1f ms; %s is %.3fx as fast at the median of "
        "%d paired rounds (range %.3f-%.3f); results bit-identical\n",
        naive_variant_level(builds[0]), median(ms[0]), naive_variant_level(builds[b]),
        median(ms[b]), naive_variant_level(builds[b]), median(ratios), rounds, *low, *high);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
