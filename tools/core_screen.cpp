/*
 * Runs one thread per CPU, pinned to it, through two phases that all threads start together. The
 * first repeats the naive and library products, timing each call and hashing each result. The
 * second sums, over and over, a buffer of the thread's own with the widest read loop the CPU
 * supports. Each thread writes only its own Worker and the two start lines. After the joins, kept
 * library results are pooled across workers and, when at least two differ, checked against the
 * exact product.
 */
#include "core_screen.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include "blas/library.hpp"
#include "core_products.hpp"
#include "kernels/kernels.hpp"
#include "platform/cpu.hpp"
#include "platform/cpus.hpp"
#include "platform/platform.hpp"
#include "probes.hpp"

namespace {

// The product phase takes this share of the budget, the stream the rest.
constexpr double kComputeShare = 0.8;
// Distinct library results a worker keeps whole, for the exact comparison.
constexpr std::size_t kKeptResults = 4;
// Cap on distinct library results pooled across all workers for the exact check; later distinct
// hashes are still counted per CPU but not checked.
constexpr std::size_t kMaxVariants = 16;
// Each CPU streams at least this many times its share of the last-level
// cache: a stream twice the cache can still half hit in one whose
// replacement keeps part of a thrashing stream.
constexpr std::int64_t kCacheMultiple = 4;
constexpr std::int64_t kMinStreamBytes = std::int64_t{16} << 20;

using ReadPass = double (*)(const double*, std::int64_t);

struct StreamLoop {
  ReadPass pass;
  const char* build;
};

// On x86-64 GCC-compatible builds, AVX-512F is preferred over AVX2; any other case gets the
// baseline loop.
StreamLoop best_stream_loop() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (cpu_supports_feature("avx512f")) {
    return {stream_read_pass_avx512, "avx512"};
  }
  if (cpu_supports_feature("avx2")) {
    return {stream_read_pass_avx2, "avx2"};
  }
#endif
  return {stream_read_pass, "baseline"};
}

double seconds_since(std::int64_t start) {
  return static_cast<double>(counter_ticks() - start) / static_cast<double>(counter_frequency());
}

// Every worker waits here until all are ready, so that all CPUs work at once.
class StartLine {
 public:
  explicit StartLine(int workers) : waiting_(workers) {}
  // Each worker decrements the count once and yields until it reaches zero, so every worker must
  // arrive exactly once per phase.
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) {
      std::this_thread::yield();
    }
  }

 private:
  std::atomic<int> waiting_;
};

struct Kept {
  std::uint64_t hash;
  std::vector<double> result;
};

// Each call's time in the round under way, and each round's median call.
struct Calls {
  std::vector<double> round;
  std::vector<double> medians;
};

struct Worker {
  CpuScreen out;
  std::vector<Kept> kept;
  Calls naive_calls;
  Calls blas_calls;
};

// Reorders v and returns the element at index size/2, the upper middle for even counts: {4, 1, 3,
// 2} gives 3.
double median_of(std::vector<double>& v) {
  if (v.empty()) {
    return 0;
  }
  const auto middle = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), middle, v.end());
  return *middle;
}

void record(ProductRuns& runs, Calls& calls, double seconds) {
  runs.seconds += seconds;
  ++runs.reps;
  calls.round.push_back(seconds);
}

// Stores the round's median and clears it; an empty round adds no median, so rounds counts only
// rounds with calls.
void end_round(Calls& calls) {
  if (!calls.round.empty()) {
    calls.medians.push_back(median_of(calls.round));
    calls.round.clear();
  }
}

void summarise(ProductRuns& runs, Calls& calls) {
  end_round(calls);
  runs.rounds = static_cast<int>(calls.medians.size());
  if (!calls.medians.empty()) {
    runs.best_seconds = *std::min_element(calls.medians.begin(), calls.medians.end());
    runs.median_seconds = median_of(calls.medians);
  }
}

// Counts hashes in first-seen order; a new hash's result is copied only while fewer than
// kKeptResults are kept.
void count_hash(Worker& w, std::uint64_t hash, const std::vector<double>& result) {
  for (HashCount& seen : w.out.blas_hashes) {
    if (seen.hash == hash) {
      ++seen.count;
      return;
    }
  }
  w.out.blas_hashes.push_back({hash, 1});
  if (w.kept.size() < kKeptResults) {
    w.kept.push_back({hash, result});
  }
}

bool still_pinned(const Worker& w) {
  const int now = current_cpu();
  return now < 0 || now == w.out.cpu;
}

void compute_phase(Worker& w, double seconds, StartLine& start) {
  const ScreenInputs in = screen_inputs();  // the worker's own copy, in its own node
  const std::int64_t count = std::int64_t{kScreenSize} * kScreenSize;
  std::vector<double> naive(static_cast<std::size_t>(count));
  std::vector<double> blas(static_cast<std::size_t>(count));
  w.naive_calls.round.reserve(std::size_t{1} << 12);
  w.blas_calls.round.reserve(std::size_t{1} << 12);
  // Inputs and buffers are prepared before the start line, so their setup is not timed and all
  // workers begin multiplying together.
  start.arrive_and_wait();
  const std::int64_t cpu0 = thread_cpu_nanoseconds();
  const std::int64_t began = counter_ticks();
  double round_ends = kScreenRoundSeconds;
  while (true) {
    const double elapsed = seconds_since(began);
    if (elapsed >= seconds) {
      break;
    }
    // Rounds are closed only between pairs of calls, at fixed 0.1-second marks from the phase's
    // start.
    if (elapsed >= round_ends) {
      end_round(w.naive_calls);
      end_round(w.blas_calls);
      round_ends += kScreenRoundSeconds;
    }
    // Cleared before each naive call, so every call starts from the same zeros.
    std::fill(naive.begin(), naive.end(), 0.0);
    std::int64_t t0 = counter_ticks();
    simple_multiply(in.a.data(), in.b.data(), kScreenSize, kScreenSize, kScreenSize, naive.data());
    record(w.out.naive, w.naive_calls, seconds_since(t0));
    const std::uint64_t naive_hash = result_hash(naive.data(), count);
    // Any other hash counts as wrong; only the last wrong hash is kept.
    if (naive_hash != kNaiveKnownHash) {
      ++w.out.naive_wrong;
      w.out.naive_wrong_hash = naive_hash;
    }
    t0 = counter_ticks();
    library_multiply(in.a.data(), in.b.data(), kScreenSize, kScreenSize, kScreenSize, blas.data());
    record(w.out.blas, w.blas_calls, seconds_since(t0));
    count_hash(w, result_hash(blas.data(), count), blas);
  }
  w.out.compute_seconds = seconds_since(began);
  summarise(w.out.naive, w.naive_calls);
  summarise(w.out.blas, w.blas_calls);
  const std::int64_t cpu1 = thread_cpu_nanoseconds();
  // A negative CPU-time reading leaves the share at -1, unknown.
  if (cpu0 >= 0 && cpu1 >= 0 && w.out.compute_seconds > 0) {
    w.out.compute_cpu_share = static_cast<double>(cpu1 - cpu0) * 1e-9 / w.out.compute_seconds;
  }
}

void stream_phase(Worker& w, const StreamLoop& loop, std::int64_t bytes, double seconds,
                  StartLine& start) {
  // Written here, after pinning, so that the OS places it in this CPU's node.
  std::vector<double> buffer;
  try {
    // Filled with ones, so one pass over a 16 MiB buffer sums to exactly 2,097,152.
    buffer.assign(static_cast<std::size_t>(bytes) / sizeof(double), 1.0);
  } catch (const std::bad_alloc&) {
    w.out.stream_bytes = -1;  // no room: this CPU's bandwidth unknown, the others' still run
    // Arrives anyway, so that the other workers are not left waiting at the start line.
    start.arrive_and_wait();
    return;
  }
  const auto count = static_cast<std::int64_t>(buffer.size());
  double sink = 0;
  start.arrive_and_wait();
  const std::int64_t cpu0 = thread_cpu_nanoseconds();
  const std::int64_t began = counter_ticks();
  std::int64_t passes = 0;
  while (seconds_since(began) < seconds) {
    sink += loop.pass(buffer.data(), count);
    ++passes;
  }
  w.out.stream_seconds = seconds_since(began);
  const std::int64_t cpu1 = thread_cpu_nanoseconds();
  w.out.stream_bytes = static_cast<double>(passes) * static_cast<double>(count) * sizeof(double);
  if (cpu0 >= 0 && cpu1 >= 0 && w.out.stream_seconds > 0) {
    w.out.stream_cpu_share = static_cast<double>(cpu1 - cpu0) * 1e-9 / w.out.stream_seconds;
  }
  // Each pass's sum is count ones: anything else is a read gone wrong.
  if (sink != static_cast<double>(passes) * static_cast<double>(count)) {
    w.out.stream_bytes = -1;
  }
}

void work(Worker& w, std::int64_t stream_bytes, const StreamLoop& loop, double compute_s,
          double stream_s, StartLine& compute_start, StartLine& stream_start) {
  // pinned holds only if pinning succeeded and the thread is on its CPU at this check and after
  // each phase.
  w.out.pinned = pin_this_thread(w.out.cpu) && still_pinned(w);
  w.out.numa_node = numa_node_of(w.out.cpu);
  w.out.core_type = core_type_of(w.out.cpu);
  compute_phase(w, compute_s, compute_start);
  w.out.pinned = w.out.pinned && still_pinned(w);
  stream_phase(w, loop, stream_bytes, stream_s, stream_start);
  w.out.pinned = w.out.pinned && still_pinned(w);
}

// Pools kept results in CPU order, each hash once, up to kMaxVariants; with fewer than two
// distinct results the list stays empty.
std::vector<LibraryVariant> library_variants(const std::vector<Worker>& workers) {
  std::vector<const Kept*> distinct;
  for (const Worker& w : workers) {
    for (const Kept& k : w.kept) {
      const bool known = std::any_of(distinct.begin(), distinct.end(),
                                     [&](const Kept* d) { return d->hash == k.hash; });
      if (!known && distinct.size() < kMaxVariants) {
        distinct.push_back(&k);
      }
    }
  }
  std::vector<LibraryVariant> variants;
  if (distinct.size() < 2) {
    return variants;
  }
  std::vector<const double*> results;
  results.reserve(distinct.size());
  for (const Kept* k : distinct) {
    results.push_back(k->result.data());
  }
  const std::vector<VariantCheck> checks = check_variants(screen_inputs(), results);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    variants.push_back(
        {distinct[i]->hash, checks[i].differing, checks[i].beyond, checks[i].worst_of_bound});
  }
  return variants;
}

}  // namespace

const char* screen_unit() {
  return "cpu";
}

Screen run_screen(const ScreenRequest& request) {
  Screen screen;
  // The product phase gets 80 % of the budget: 5 s gives 4 s of products and 1 s of streaming.
  screen.compute_seconds = request.seconds * kComputeShare;
  screen.stream_seconds = request.seconds - screen.compute_seconds;
  const StreamLoop loop = best_stream_loop();
  screen.stream_build = loop.build;
  const std::vector<int> cpus = request.cpus.empty() ? allowed_cpus() : request.cpus;
  screen.stream_bytes = request.stream_bytes > 0 ? request.stream_bytes : kMinStreamBytes;
  // With a requested size this loop runs over nothing; otherwise every CPU gets the largest of
  // four times any CPU's cache share and the floor.
  for (const int cpu : request.stream_bytes > 0 ? std::vector<int>{} : cpus) {
    screen.stream_bytes =
        std::max(screen.stream_bytes, kCacheMultiple * cache_share_bytes(cpu, cpus));
  }
  // Rounded down to whole 64-byte lines: 40,000,100 bytes become 40,000,064.
  screen.stream_bytes = screen.stream_bytes / 64 * 64;
  std::vector<Worker> workers(cpus.size());
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    workers[i].out.cpu = cpus[i];
  }
  StartLine compute_start(static_cast<int>(cpus.size()));
  StartLine stream_start(static_cast<int>(cpus.size()));
  std::vector<std::thread> threads;
  threads.reserve(cpus.size());
  for (Worker& w : workers) {
    threads.emplace_back(work, std::ref(w), screen.stream_bytes, std::cref(loop),
                         screen.compute_seconds, screen.stream_seconds, std::ref(compute_start),
                         std::ref(stream_start));
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (Worker& w : workers) {
    // Moving out only each CpuScreen leaves the kept results in place for library_variants, which
    // holds pointers into them.
    screen.cpus.push_back(std::move(w.out));
  }
  screen.variants = library_variants(workers);
  return screen;
}
