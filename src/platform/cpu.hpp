// Which x86-64 instruction-set levels and features this CPU and its
// operating system support, for choosing among builds of the same code and
// among the limits probe's kernels.
#pragma once

// True when code compiled for `level` runs here: "x86-64-v3" (AVX2, FMA,
// BMI1/2, ...) and "x86-64-v4" (AVX-512 F/BW/CD/DQ/VL) need both the CPU's
// instructions and the OS's saving of their registers. Any other name
// (the x86-64 baseline, a build for another architecture) always runs.
bool cpu_supports_level(const char* level);

// True when this CPU and its OS support `feature`: "avx", "avx2", "fma"
// (with AVX) or "avx512f" on x86-64. False for any other name, and off
// x86-64.
bool cpu_supports_feature(const char* feature);

// The CPU's maker and model as CPUID states them: the vendor string
// ("GenuineIntel", "AuthenticAMD", ...) and the display family and model
// (the base fields with their extensions added, as the vendors' manuals
// define them). An empty vendor and zeros off x86-64.
struct CpuIdentity {
  char vendor[13];
  int family;
  int model;
};
CpuIdentity cpu_identity();

// The identity from CPUID's raw words: leaf 0's EBX, EDX, ECX (the vendor's
// twelve characters, in that order) and leaf 1's EAX.
CpuIdentity cpu_identity_from_cpuid(unsigned ebx0, unsigned edx0, unsigned ecx0, unsigned eax1);

// On a hybrid x86 CPU (CPUID leaf 7's hybrid bit), the type of the core
// the calling thread runs on, from leaf 1Ah: 0x20 an efficient (Atom)
// core, 0x40 a performance (Core) core. 0 where the CPU is not hybrid,
// and off x86-64.
int cpu_hybrid_core_type();

// The name of such a type: "efficient", "performance", "type 0xNN" for
// another, "" for 0.
const char* hybrid_core_name(int type);
