// The OpenCL program's device code on a real device (PoCL on the CPU in
// CI): the naive kernel gives the CPU loop's bits, CLBlast stays within the
// rounding bound; and the device choice and memory check on plain data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "accuracy.hpp"
#include "device/opencl.hpp"
#include "device/opencl_products.hpp"
#include "kernels/kernels.hpp"
#include "random_fill.hpp"
#include "run.hpp"

namespace {
// Tests skip rather than fail where chosen_opencl_session throws DeviceError, so the shared
// session is returned, or null in that case.
OpenClSession* session_or_skip() {
  try {
    return &chosen_opencl_session();
  } catch (const DeviceError&) {
    return nullptr;
  }
}

struct Product {
  std::vector<double> A;
  std::vector<double> B;
  std::vector<double> C;
};

// A is m x k, B is k x n and C is m x n, with sizes computed in size_t. C stays all zeros.
Product random_product(std::uint32_t seed, std::int32_t m, std::int32_t k, std::int32_t n) {
  std::mt19937 gen(seed);
  Product p{std::vector<double>(static_cast<std::size_t>(m) * k),
            std::vector<double>(static_cast<std::size_t>(k) * n),
            std::vector<double>(static_cast<std::size_t>(m) * n)};
  fill_uniform(gen, p.A.data(), static_cast<std::int32_t>(p.A.size()));
  fill_uniform(gen, p.B.data(), static_cast<std::int32_t>(p.B.size()));
  // Signed values too, so that sums cancel and rounding shows.
  for (std::size_t x = 0; x < p.A.size(); x += 3) {
    p.A[x] = -p.A[x];
  }
  return p;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Shapes around vector widths and remainders, and one of some size.
constexpr std::int32_t kShapes[][3] = {{1, 1, 17},    {7, 13, 5},   {3, 64, 33},    {33, 2, 65},
                                       {16, 31, 129}, {9, 40, 257}, {200, 400, 300}};
}  // namespace

TEST(OpenClNaive, GivesTheCpuLoopsBitsAtEveryShapeAndSeed) {
  OpenClSession* session = session_or_skip();
  if (session == nullptr) {
    GTEST_SKIP() << "no OpenCL device with FP64 here (Debian: pocl-opencl-icd)";
  }
  OpenClNaive naive(*session);
  for (const auto& s : kShapes) {
    for (std::uint32_t seed : {1U, 2U, 3U}) {
      SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << "x" << s[2] << " seed " << seed);
      Product p = random_product(seed, s[0], s[1], s[2]);
      // simple_multiply adds into C, so the CPU result starts from the same zeros in p.C.
      std::vector<double> cpu = p.C;
      simple_multiply(p.A.data(), p.B.data(), s[0], s[1], s[2], cpu.data());
      const ClBuffer A = session->buffer(static_cast<std::int64_t>(p.A.size()), p.A.data());
      const ClBuffer B = session->buffer(static_cast<std::int64_t>(p.B.size()), p.B.data());
      const ClBuffer C = session->buffer(static_cast<std::int64_t>(p.C.size()));
      // Besides computing, multiply must return a value that is not negative.
      EXPECT_GE(naive.multiply(A.get(), B.get(), s[0], s[1], s[2], C.get()), 0.0);
      // Overwrites p.C with the device's result before the bit-for-bit comparison.
      session->read(C.get(), static_cast<std::int64_t>(p.C.size()), p.C.data());
      for (std::size_t e = 0; e < cpu.size(); ++e) {
        ASSERT_TRUE(same_bits(p.C[e], cpu[e]))
            << "element " << e << ": " << p.C[e] << " vs " << cpu[e];
      }
    }
  }
}

TEST(OpenClBlas, StaysWithinTheRoundingBoundOfTheExactProduct) {
  OpenClSession* session = session_or_skip();
  if (session == nullptr) {
    GTEST_SKIP() << "no OpenCL device with FP64 here (Debian: pocl-opencl-icd)";
  }
  for (const auto& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << "x" << s[2]);
    // A single seed is used here: the bound check is exact per element but slower than a bit
    // comparison.
    Product p = random_product(7, s[0], s[1], s[2]);
    const ClBuffer A = session->buffer(static_cast<std::int64_t>(p.A.size()), p.A.data());
    const ClBuffer B = session->buffer(static_cast<std::int64_t>(p.B.size()), p.B.data());
    const ClBuffer C = session->buffer(static_cast<std::int64_t>(p.C.size()));
    clblast_multiply(*session, A.get(), B.get(), s[0], s[1], s[2], C.get());
    session->read(C.get(), static_cast<std::int64_t>(p.C.size()), p.C.data());
    for (std::int64_t e = 0; e < static_cast<std::int64_t>(p.C.size()); ++e) {
      double exact = 0.0;
      double magnitude = 0.0;
      double error = 0.0;
      // C is row-major m x n, so element e is row e / n, column e % n. For 7x13x5, e = 12 gives
      // row 2, column 2. The bound grows with the inner dimension k, passed as s[1].
      element_errors(p.A.data(), p.B.data(), s[1], s[2], e / s[2], e % s[2], &p.C[e], 1, &exact,
                     &magnitude, &error);
      ASSERT_LE(std::fabs(error), gamma_bound(s[1]) * magnitude) << "element " << e;
    }
  }
}

namespace {
// Memory of 1 GiB in total and 256 MiB per buffer, ample for the choice tests.
OpenClDeviceFacts device(const char* platform, const char* name, bool gpu, bool fp64) {
  OpenClDeviceFacts facts;
  facts.platform = platform;
  facts.name = name;
  facts.gpu = gpu;
  facts.fp64 = fp64;
  facts.global_memory = std::uint64_t{1} << 30;
  facts.max_allocation = std::uint64_t{256} << 20;
  return facts;
}
// Gives the DeviceError's status, or kExitOk when a device is chosen.
int refusal_status(const std::vector<OpenClDeviceFacts>& devices, const char* selection) {
  try {
    choose_opencl_device(devices, selection);
  } catch (const DeviceError& e) {
    return e.status;
  }
  return kExitOk;
}
}  // namespace

TEST(OpenClDeviceChoice, PrefersAGpuWithFp64AndFollowsTheVariable) {
  const std::vector<OpenClDeviceFacts> devices = {
      device("Portable Computing Language", "pthread-zen4", false, true),
      device("Vendor", "Small GPU", true, false), device("Vendor", "Big GPU", true, true)};
  // With no selection, or an empty one, the GPU with FP64 wins. Without it, the CPU device with
  // FP64 is chosen over the GPU that lacks FP64.
  EXPECT_EQ(choose_opencl_device(devices, nullptr).name, "Big GPU");
  EXPECT_EQ(choose_opencl_device(devices, "").name, "Big GPU");
  EXPECT_EQ(choose_opencl_device({devices[0], devices[1]}, nullptr).name, "pthread-zen4");
  // By number, or by part of the platform's and the device's name, in any case.
  EXPECT_EQ(choose_opencl_device(devices, "0").name, "pthread-zen4");
  EXPECT_EQ(choose_opencl_device(devices, "portable").name, "pthread-zen4");
  EXPECT_EQ(choose_opencl_device(devices, "big gpu").name, "Big GPU");
  // Named but without FP64, not there, or nothing with FP64: no device.
  EXPECT_EQ(refusal_status(devices, "1"), kExitNoDevice);
  EXPECT_EQ(refusal_status(devices, "3"), kExitNoDevice);
  EXPECT_EQ(refusal_status(devices, "nvidia"), kExitNoDevice);
  EXPECT_EQ(refusal_status({devices[1]}, nullptr), kExitNoDevice);
  EXPECT_EQ(refusal_status({}, nullptr), kExitNoDevice);
}

TEST(OpenClDeviceChoice, MemoryShortfallNamesTheTotalOrTheLargestBuffer) {
  OpenClDeviceFacts facts = device("P", "D", true, true);
  facts.global_memory = 100;
  facts.max_allocation = 40;
  // 40 + 30 + 30 = 100 exactly fills global memory, so it fits. One more byte makes the total too
  // large. A 41-byte buffer exceeds max_allocation even though the total, 51, fits.
  EXPECT_EQ(opencl_memory_shortfall(facts, {40, 30, 30}), "");
  EXPECT_NE(opencl_memory_shortfall(facts, {40, 30, 31}).find("need 101 bytes"), std::string::npos);
  EXPECT_NE(opencl_memory_shortfall(facts, {41, 10}).find("at most 40"), std::string::npos);
}
