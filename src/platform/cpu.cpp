/*
 * Reads the CPU's identity and which instruction-set levels and features it and its OS support,
 * through CPUID, with one implementation per compiler and target chosen by the preprocessor. MSVC
 * on x64 reads CPUID and XCR0 by hand with __cpuid, __cpuidex and _xgetbv. GCC and Clang on x86
 * use cpuid.h and __builtin_cpu_supports. Any other target reports an empty identity, no features
 * and only the non-x86-64 levels. cpu_identity_from_cpuid and hybrid_core_name are shared by all
 * three: each cpu_identity passes its raw leaf-0 and leaf-1 words to the former, and a caller
 * passes cpu_hybrid_core_type's result to the latter.
 */
#include "cpu.hpp"

#include <cstdio>
#include <cstring>

CpuIdentity cpu_identity_from_cpuid(unsigned ebx0, unsigned edx0, unsigned ecx0, unsigned eax1) {
  CpuIdentity id{};
  const unsigned words[3] = {ebx0, edx0, ecx0};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) {
      // Each register holds four vendor characters, lowest byte first, so byte b of word w lands
      // at index w*4+b, and the EBX, EDX, ECX order yields the twelve characters in reading order.
      id.vendor[w * 4 + b] = static_cast<char>((words[w] >> (8 * b)) & 0xffu);
    }
  }
  // CPUID supplies no terminator, so index 12 is set here to make vendor a C string.
  id.vendor[12] = '\0';
  const int base_family = static_cast<int>((eax1 >> 8) & 0xfu);
  const int base_model = static_cast<int>((eax1 >> 4) & 0xfu);
  // Worked example: eax1 = 0x00A20F12 gives base family 0xF, so the extended family 0x0A is added
  // to make 25, and base model 1 plus extended model 2 shifted by four gives model 0x21.
  id.family =
      base_family == 0xf ? base_family + static_cast<int>((eax1 >> 20) & 0xffu) : base_family;
  // The extended model counts only for base families 6 and 15; any other family keeps its base
  // model alone.
  id.model = base_family == 0x6 || base_family == 0xf
                 ? base_model + (static_cast<int>((eax1 >> 16) & 0xfu) << 4)
                 : base_model;
  return id;
}

const char* hybrid_core_name(int type) {
  // The buffer for unnamed types is per thread, so threads calling at once do not overwrite each
  // other's text, but a thread's next unnamed type replaces the text it was handed before.
  static thread_local char other[16];
  switch (type) {
    case 0:
      return "";
    case 0x20:
      return "efficient";
    case 0x40:
      return "performance";
    default:
      (void)std::snprintf(other, sizeof other, "type 0x%02x", static_cast<unsigned>(type) & 0xffu);
      return other;
  }
}

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_AMD64))
#include <immintrin.h>
#include <intrin.h>

namespace {
// libgcc's checks, by hand: CPUID's feature bits, and XCR0 for the OS
// saving the YMM (bits 1-2) and opmask/ZMM (bits 5-7) state.
bool supports_v3_or_v4(bool v4) {
  int r[4];
  __cpuid(r, 0);
  // Leaf 7 is read below, so a maximum basic leaf under 7 refuses both levels.
  if (r[0] < 7) {
    return false;
  }
  __cpuid(r, 1);
  const unsigned ecx1 = static_cast<unsigned>(r[2]);
  // The OSXSAVE bit is tested first because the condition short-circuits, so _xgetbv is reached
  // only when the OS has enabled XGETBV.
  const bool osxsave = (ecx1 >> 27) & 1u;
  if (!osxsave || !((ecx1 >> 28) & 1u) || !((ecx1 >> 12) & 1u) || !((ecx1 >> 29) & 1u) ||
      !((ecx1 >> 22) & 1u)) {
    return false;  // AVX, FMA, F16C, MOVBE
  }
  const unsigned long long xcr0 = _xgetbv(0);
  if ((xcr0 & 0x6) != 0x6) {
    return false;
  }
  __cpuid(r, static_cast<int>(0x80000001u));
  if (!((static_cast<unsigned>(r[2]) >> 5) & 1u)) {
    return false;  // LZCNT
  }
  __cpuidex(r, 7, 0);
  const unsigned ebx7 = static_cast<unsigned>(r[1]);
  const unsigned want_v3 = (1u << 3) | (1u << 5) | (1u << 8);  // BMI1, AVX2, BMI2
  if ((ebx7 & want_v3) != want_v3) {
    return false;
  }
  if (!v4) {
    return true;
  }
  const unsigned want_v4 = (1u << 16) | (1u << 17) | (1u << 28) | (1u << 30) | (1u << 31);
  return (xcr0 & 0xe6) == 0xe6 && (ebx7 & want_v4) == want_v4;  // F, DQ, CD, BW, VL
}
}  // namespace

bool cpu_supports_feature(const char* feature) {
  int r[4];
  __cpuid(r, 1);
  const unsigned ecx1 = static_cast<unsigned>(r[2]);
  // Every name below also requires this result, since the wider registers are unusable unless the
  // OS saves them; the bit-27 test comes first so _xgetbv runs only when OSXSAVE is set.
  const bool avx = ((ecx1 >> 27) & 1u) && ((ecx1 >> 28) & 1u) && (_xgetbv(0) & 0x6) == 0x6;
  if (std::strcmp(feature, "avx") == 0) {
    return avx;
  }
  if (std::strcmp(feature, "fma") == 0) {
    return avx && ((ecx1 >> 12) & 1u);
  }
  __cpuidex(r, 7, 0);
  const unsigned ebx7 = static_cast<unsigned>(r[1]);
  if (std::strcmp(feature, "avx2") == 0) {
    return avx && ((ebx7 >> 5) & 1u);
  }
  if (std::strcmp(feature, "avx512f") == 0) {
    // AVX-512F needs XCR0 to show the opmask and ZMM state saved as well as the YMM state, on top
    // of the CPUID bit.
    return avx && (_xgetbv(0) & 0xe6) == 0xe6 && ((ebx7 >> 16) & 1u);
  }
  return false;
}

CpuIdentity cpu_identity() {
  int r[4];
  __cpuid(r, 0);
  int e[4];
  __cpuid(e, 1);
  // Leaf 0 puts the vendor in EBX, EDX, ECX, which are r[1], r[3], r[2], and leaf 1's EAX carries
  // the family and model fields.
  return cpu_identity_from_cpuid(static_cast<unsigned>(r[1]), static_cast<unsigned>(r[3]),
                                 static_cast<unsigned>(r[2]), static_cast<unsigned>(e[0]));
}

bool cpu_supports_level(const char* level) {
  if (std::strcmp(level, "x86-64-v3") == 0) {
    return supports_v3_or_v4(false);
  }
  if (std::strcmp(level, "x86-64-v4") == 0) {
    return supports_v3_or_v4(true);
  }
  // Any other name is taken for a build that needs nothing beyond the baseline.
  return true;
}

int cpu_hybrid_core_type() {
  int r[4];
  __cpuid(r, 0);
  // Leaf 1Ah can be read only when the maximum basic leaf reaches it, and leaf 7's EDX bit 15
  // marks a hybrid CPU.
  if (r[0] < 0x1a) {
    return 0;
  }
  __cpuidex(r, 7, 0);
  if (((static_cast<unsigned>(r[3]) >> 15) & 1u) == 0) {
    return 0;
  }
  __cpuidex(r, 0x1a, 0);
  // The core type is EAX bits 31-24 and describes whichever core the calling thread is on right
  // now, so a caller must pin the thread first.
  return static_cast<int>((static_cast<unsigned>(r[0]) >> 24) & 0xffu);
}

#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))

#include <cpuid.h>

CpuIdentity cpu_identity() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid returns 0 when the leaf is not available, and the zero-filled identity then stands
  // for an unknown CPU.
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) {
    return CpuIdentity{};
  }
  unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
  (void)__get_cpuid(1, &a1, &b1, &c1, &d1);
  // b, d, c is the EBX, EDX, ECX order that the vendor text needs.
  return cpu_identity_from_cpuid(b, d, c, a1);
}

// libgcc's (and compiler-rt's) CPU model checks the OS's register saving too.
bool cpu_supports_feature(const char* feature) {
  __builtin_cpu_init();
  const bool avx = __builtin_cpu_supports("avx");
  if (std::strcmp(feature, "avx") == 0) {
    return avx;
  }
  if (std::strcmp(feature, "fma") == 0) {
    return avx && __builtin_cpu_supports("fma");
  }
  if (std::strcmp(feature, "avx2") == 0) {
    return __builtin_cpu_supports("avx2");
  }
  if (std::strcmp(feature, "avx512f") == 0) {
    return __builtin_cpu_supports("avx512f");
  }
  return false;
}

bool cpu_supports_level(const char* level) {
  __builtin_cpu_init();  // may run from a static initializer, before libgcc's
  if (std::strcmp(level, "x86-64-v3") == 0) {
#if !defined(__clang__) && __GNUC__ >= 12
    // GCC 12 and later accept the level names; older GCC and Clang fall back to listing the
    // features.
    return __builtin_cpu_supports("x86-64-v3");
#else
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#endif
  }
  if (std::strcmp(level, "x86-64-v4") == 0) {
#if !defined(__clang__) && __GNUC__ >= 12
    return __builtin_cpu_supports("x86-64-v4");
#else
    // The recursion takes the v3 branch once, so v4 here also requires every v3 feature.
    return cpu_supports_level("x86-64-v3") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#endif
  }
  return true;
}

int cpu_hybrid_core_type() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid_count returns 0 for a leaf above the maximum, which covers the max-leaf tests that
  // the MSVC branch makes by hand.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || ((d >> 15) & 1u) == 0) {
    return 0;
  }
  if (__get_cpuid_count(0x1a, 0, &a, &b, &c, &d) == 0) {
    return 0;
  }
  return static_cast<int>((a >> 24) & 0xffu);
}

#else

// Not x86-64: a single build for the target, which always runs.
CpuIdentity cpu_identity() {
  return CpuIdentity{};
}

bool cpu_supports_feature(const char* /*feature*/) {
  return false;
}

bool cpu_supports_level(const char* level) {
  // Both x86-64 level names are false and every other name is true, matching the header's rule.
  return std::strcmp(level, "x86-64-v3") != 0 && std::strcmp(level, "x86-64-v4") != 0;
}

int cpu_hybrid_core_type() {
  return 0;
}

#endif
