#include "vector_width.hpp"

#include <cstring>

int naive_vector_width(const CpuIdentity& cpu) {
  // AMD's AVX-512 cores (Zen 4, family 19h, and Zen 5, family 1Ah; none
  // before) run 512-bit code at their full clock, and the loop streams B
  // faster with it: measured 1.11x on Zen 4.
  if (std::strcmp(cpu.vendor, "AuthenticAMD") == 0 && cpu.family >= 0x19) {
    return 512;
  }
  // Intel's AVX-512 cores lower their clock for heavy 512-bit code (the
  // reason GCC's tuning for all of them prefers 256), and on the one we
  // measured 512 did not win; any other maker is unmeasured. Both keep the
  // width the program has always used.
  return 256;
}
