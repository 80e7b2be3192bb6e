// The core screen on OpenCL devices instead of CPUs: run_screen for
// matmul-cores-opencl. Each device with FP64 in turn, for its share of the
// budget, repeats the fixed naive product (the CPU loop's order of
// operations, so the CPU's known answer) and CLBlast's product, each
// timed on the device, and every result is hashed. A device is screened as
// a CPU is: its rates, its wrong naive results, its library results; no
// stream (its memory is not the CPU's).
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "core_products.hpp"
#include "core_screen.hpp"
#include "device/opencl.hpp"
#include "device/opencl_products.hpp"

namespace {
constexpr std::int64_t kElements = std::int64_t{kScreenSize} * kScreenSize;

// Rounds of calls, as ProductRuns keeps them: each round's median call.
struct Rounds {
  std::vector<double> calls;
  std::vector<double> medians;
  ProductRuns runs;
  void add(double seconds) {
    calls.push_back(seconds);
    ++runs.reps;
    runs.seconds += seconds;
  }
  void close_round() {
    if (calls.empty()) {
      return;
    }
    std::sort(calls.begin(), calls.end());
    medians.push_back(calls[calls.size() / 2]);
    calls.clear();
  }
  ProductRuns finished() {
    close_round();
    std::sort(medians.begin(), medians.end());
    runs.rounds = static_cast<int>(medians.size());
    if (!medians.empty()) {
      runs.best_seconds = medians.front();
      runs.median_seconds = medians[medians.size() / 2];
    }
    return runs;
  }
};

struct Kept {
  std::uint64_t hash;
  std::vector<double> result;
};

CpuScreen screen_device(int index, const OpenClDeviceFacts& facts, double seconds,
                        const ScreenInputs& inputs, std::vector<Kept>& distinct) {
  CpuScreen out;
  out.cpu = index;
  out.core_type = facts.name;
  out.stream_bytes = -1;  // not measured: a device's memory is not the CPU's
  OpenClSession session(facts);
  OpenClNaive naive(session);
  const ClBuffer A = session.buffer(kElements, inputs.a.data());
  const ClBuffer B = session.buffer(kElements, inputs.b.data());
  std::vector<double> result(static_cast<std::size_t>(kElements));
  // CLBlast builds its kernels on its first call: not part of the screen.
  {
    const ClBuffer C = session.buffer(kElements);
    clblast_multiply(session, A.get(), B.get(), kScreenSize, kScreenSize, kScreenSize, C.get());
  }
  Rounds naive_rounds;
  Rounds blas_rounds;
  std::map<std::uint64_t, std::int64_t> counts;
  std::vector<std::uint64_t> order;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto round_start = start;
  const auto elapsed = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  while (naive_rounds.runs.reps == 0 || elapsed(start) < seconds) {
    const ClBuffer C = session.buffer(kElements);  // zeros: the naive kernel adds to C
    naive_rounds.add(
        naive.multiply(A.get(), B.get(), kScreenSize, kScreenSize, kScreenSize, C.get()) / 1e3);
    session.read(C.get(), kElements, result.data());
    const std::uint64_t naive_hash = result_hash(result.data(), kElements);
    if (naive_hash != kNaiveKnownHash) {
      ++out.naive_wrong;
      out.naive_wrong_hash = naive_hash;
    }
    blas_rounds.add(clblast_multiply(session, A.get(), B.get(), kScreenSize, kScreenSize,
                                     kScreenSize, C.get()) /
                    1e3);
    session.read(C.get(), kElements, result.data());
    const std::uint64_t hash = result_hash(result.data(), kElements);
    if (counts[hash]++ == 0) {
      order.push_back(hash);
      const bool known = std::any_of(distinct.begin(), distinct.end(),
                                     [&](const Kept& k) { return k.hash == hash; });
      if (!known) {
        distinct.push_back({hash, result});
      }
    }
    if (elapsed(round_start) >= kScreenRoundSeconds) {
      naive_rounds.close_round();
      blas_rounds.close_round();
      round_start = Clock::now();
    }
  }
  out.compute_seconds = elapsed(start);
  out.naive = naive_rounds.finished();
  out.blas = blas_rounds.finished();
  for (std::uint64_t hash : order) {
    out.blas_hashes.push_back({hash, counts[hash]});
  }
  return out;
}
}  // namespace

const char* screen_unit() {
  return "device";
}

Screen run_screen(const ScreenRequest& request) {
  Screen screen{};
  screen.compute_seconds = request.seconds;
  screen.stream_build = "none";
  // Numbered as MATMUL_OPENCL_DEVICE numbers them; those without FP64 left out.
  const std::vector<OpenClDeviceFacts> devices = opencl_devices();
  const auto screened = std::count_if(devices.begin(), devices.end(),
                                      [](const OpenClDeviceFacts& d) { return d.fp64; });
  const ScreenInputs inputs = screen_inputs();
  std::vector<Kept> distinct;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].fp64) {
      screen.cpus.push_back(screen_device(static_cast<int>(i), devices[i],
                                          request.seconds / static_cast<double>(screened), inputs,
                                          distinct));
    }
  }
  if (distinct.size() > 1) {
    std::vector<const double*> results;
    results.reserve(distinct.size());
    for (const Kept& k : distinct) {
      results.push_back(k.result.data());
    }
    const std::vector<VariantCheck> checks = check_variants(inputs, results);
    screen.variants.reserve(distinct.size());
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      screen.variants.push_back(
          {distinct[i].hash, checks[i].differing, checks[i].beyond, checks[i].worst_of_bound});
    }
  }
  return screen;
}
