// The rule that picks the naive loop's vector width, and the dispatch that
// follows it, on the identities of CPUs we do not have.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernels/kernels.hpp"
#include "kernels/vector_width.hpp"
#include "platform/cpu.hpp"

namespace {

// CPUID leaf 0's vendor words and leaf 1's EAX, as the vendors' manuals and
// real machines give them.
constexpr unsigned kIntel[3] = {0x756e6547u, 0x49656e69u, 0x6c65746eu};  // Genu ineI ntel
constexpr unsigned kAmd[3] = {0x68747541u, 0x69746e65u, 0x444d4163u};    // Auth enti cAMD
constexpr unsigned kHygon[3] = {0x6f677948u, 0x6e65476eu, 0x656e6975u};  // Hygo nGen uine

CpuIdentity identity(const unsigned vendor[3], unsigned eax1) {
  return cpu_identity_from_cpuid(vendor[0], vendor[1], vendor[2], eax1);
}

struct Known {
  const char* cpu;
  const unsigned* vendor;
  unsigned eax1;
  int family;
  int model;
  int width;
};

const Known kKnown[] = {
    {"Zen 4 (Genoa)", kAmd, 0x00a10f11u, 0x19, 0x11, 512},
    {"Zen 4 (Raphael)", kAmd, 0x00a60f12u, 0x19, 0x61, 512},
    {"Zen 5 (Turin)", kAmd, 0x00b00f21u, 0x1a, 0x02, 512},
    {"Zen 3 (Milan), no AVX-512", kAmd, 0x00a00f11u, 0x19, 0x01, 512},
    {"Zen 2 (Rome)", kAmd, 0x00830f10u, 0x17, 0x31, 256},
    {"Skylake-SP", kIntel, 0x00050654u, 0x6, 0x55, 256},
    {"Cascade Lake", kIntel, 0x00050657u, 0x6, 0x55, 256},
    {"Ice Lake-SP", kIntel, 0x000606a6u, 0x6, 0x6a, 256},
    {"Sapphire Rapids", kIntel, 0x000806f8u, 0x6, 0x8f, 256},
    {"Hygon Dhyana", kHygon, 0x00900f01u, 0x18, 0x00, 256},
};

bool every_level(const char* /*level*/) {
  return true;
}

bool up_to_v3(const char* level) {
  return std::strcmp(level, "x86-64-v4") != 0;
}

bool baseline_only(const char* level) {
  return std::strcmp(level, "x86-64-v3") != 0 && std::strcmp(level, "x86-64-v4") != 0;
}

}  // namespace

TEST(CpuIdentity, DecodesVendorFamilyAndModelFromCpuid) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.cpu);
    const CpuIdentity id = identity(k.vendor, k.eax1);
    EXPECT_EQ(id.family, k.family);
    EXPECT_EQ(id.model, k.model);
    EXPECT_EQ(std::strlen(id.vendor), 12u);
  }
  EXPECT_STREQ(identity(kAmd, 0).vendor, "AuthenticAMD");
  EXPECT_STREQ(identity(kIntel, 0).vendor, "GenuineIntel");
}

TEST(NaiveVectorWidth, FollowsTheRuleForEachCpuItNames) {
  for (const Known& k : kKnown) {
    EXPECT_EQ(naive_vector_width(identity(k.vendor, k.eax1)), k.width) << k.cpu;
  }
  // No identity at all (another architecture, a hypervisor that hides it):
  // the width the program has always used.
  EXPECT_EQ(naive_vector_width(CpuIdentity{}), 256);
}

// The dispatch, given a faked identity and faked level support: the highest
// level first, then the rule's width among that level's builds.
TEST(NaiveVariantFor, PicksTheRulesWidthOnlyAmongTheHighestLevelThatRuns) {
  int widest = -1;  // the 512-bit build, where this build has one
  for (int v = 0; v < naive_variant_count(); ++v) {
    if (naive_variant_width(v) == 512) {
      widest = v;
    }
  }
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.cpu);
    const CpuIdentity id = identity(k.vendor, k.eax1);
    const int all = naive_variant_for(id, every_level);
    if (widest >= 0) {
      EXPECT_STREQ(naive_variant_isa(all), "x86-64-v4");
      EXPECT_EQ(naive_variant_width(all), k.width) << naive_variant_level(all);
      // A CPU without AVX-512 never gets an AVX-512 build, whatever the rule says.
      EXPECT_STREQ(naive_variant_level(naive_variant_for(id, up_to_v3)), "x86-64-v3");
      EXPECT_STREQ(naive_variant_level(naive_variant_for(id, baseline_only)), "x86-64");
    } else {
      // One build per level (another target, or a compiler without a width
      // control): the highest, as before.
      EXPECT_EQ(all, naive_variant_count() - 1);
    }
  }
}
