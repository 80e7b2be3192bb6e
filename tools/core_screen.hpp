// The core screen: one worker thread pinned to each CPU this process may
// use, all at once. Each repeats the fixed naive and library products for
// its share of the budget, hashing every result, then streams a buffer of
// its own; what each CPU did is returned as plain data, for the results
// tool to judge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScreenRequest {
  double seconds = 5.0;  // the whole screen, whatever the CPU count
  // Each CPU's buffer: at least 16 MiB, and 4 times its share of the
  // last-level cache where that is more; a size given (> 0) is taken as it is.
  std::int64_t stream_bytes = 0;
  std::vector<int> cpus;  // empty: every CPU allowed
};

// How often a CPU gave one result of the library's product.
struct HashCount {
  std::uint64_t hash;
  std::int64_t count;
};

// One product's calls on one CPU, in rounds of kScreenRoundSeconds: each
// round's median call, and the best of those, which is the CPU's own
// speed. A core that is slow is slow in every round; a shared machine's
// passing slowdowns (a virtual CPU whose host thread shares a core for a
// second or two) are not.
constexpr double kScreenRoundSeconds = 0.1;
struct ProductRuns {
  std::int64_t reps = 0;
  double seconds = 0;  // inside the product calls alone
  int rounds = 0;
  double best_seconds = 0;    // the fastest round's median call
  double median_seconds = 0;  // the median round's median call
};

struct CpuScreen {
  int cpu = -1;
  int numa_node = -1;
  std::string core_type;
  bool pinned = false;  // pinned, and seen on its CPU at every check
  ProductRuns naive;
  std::int64_t naive_wrong = 0;  // repetitions whose hash was not the known one
  std::uint64_t naive_wrong_hash = 0;
  ProductRuns blas;
  std::vector<HashCount> blas_hashes;  // distinct results, first seen first
  double compute_seconds = 0;          // its wall time in the product phase
  double compute_cpu_share = -1;       // the thread's CPU time over that; -1 unknown
  double stream_bytes = 0;
  double stream_seconds = 0;
  double stream_cpu_share = -1;
};

// A distinct result of the library's product: its hash, and how it stands
// against the exact product where the results disagree.
struct LibraryVariant {
  std::uint64_t hash;
  std::int64_t differing;
  std::int64_t beyond;
  double worst_of_bound;
};

struct Screen {
  double compute_seconds;  // the product phase's share of the budget
  double stream_seconds;
  std::int64_t stream_bytes;
  std::string stream_build;  // the read loop's build: "avx512", "avx2", "x86-64", ...
  std::vector<CpuScreen> cpus;
  std::vector<LibraryVariant> variants;  // one per distinct result; empty if all agree
};

// Runs the screen; the library must already run on one thread.
Screen run_screen(const ScreenRequest& request);

// What the screen's rows are: "cpu", or "device" for a screen of devices
// (tools/device_screen.cpp), which defines run_screen for them instead.
const char* screen_unit();
