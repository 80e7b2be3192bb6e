// A test double, not a fault: cblas_dgemm interposed with LD_PRELOAD. It
// calls the real one, then, on one chosen CPU (sched_getcpu), corrupts the
// result or wastes time, as a mercurial or a slow core would. Healthy
// hardware cannot be made to do either.
//
//   MMB_FAULT_CPU       the CPU (unset: the double does nothing)
//   MMB_FAULT_BIT       the bit of the element flipped, 0 (lowest) to 63
//   MMB_FAULT_ELEMENT   the element flipped, row-major (default 0)
//   MMB_FAULT_ONE_IN    flip on one call in k, at random (default 1: every call)
//   MMB_FAULT_DELAY_US  spin this long after each call on that CPU
#include <dlfcn.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

using DgemmFunction = void (*)(int, int, int, int, int, int, double, const double*, int,
                               const double*, int, double, double*, int);

namespace {

long setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

// xorshift64, one stream per thread, seeded from the clock.
thread_local std::uint64_t state;
std::uint64_t next_random() {
  if (state == 0) {
    state = static_cast<std::uint64_t>(now_us() * 1000.0) | 1u;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

extern "C" void cblas_dgemm(int order, int transa, int transb, int m, int n, int k, double alpha,
                            const double* a, int lda, const double* b, int ldb, double beta,
                            double* c, int ldc) {
  static auto* real = reinterpret_cast<DgemmFunction>(dlsym(RTLD_NEXT, "cblas_dgemm"));
  real(order, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  const long cpu = setting("MMB_FAULT_CPU", -1);
  if (cpu < 0 || sched_getcpu() != cpu) {
    return;
  }
  const long bit = setting("MMB_FAULT_BIT", -1);
  const long one_in = setting("MMB_FAULT_ONE_IN", 1);
  if (bit >= 0 && bit < 64 &&
      (one_in <= 1 || next_random() % static_cast<std::uint64_t>(one_in) == 0)) {
    const long element = setting("MMB_FAULT_ELEMENT", 0);
    std::uint64_t bits = 0;
    std::memcpy(&bits, &c[element], sizeof bits);
    bits ^= std::uint64_t{1} << bit;
    std::memcpy(&c[element], &bits, sizeof bits);
  }
  const long delay = setting("MMB_FAULT_DELAY_US", 0);
  // Spun, not slept: the core stays busy, as a slow one would.
  for (const double until = now_us() + static_cast<double>(delay); delay > 0 && now_us() < until;) {
  }
}
