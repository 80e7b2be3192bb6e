// matmul-cores: every CPU this process may use, screened at once: each
// runs the fixed naive product (whose bits are known) and the library's
// product (whose bits every CPU must share) over and over for its share
// of the budget, then streams a buffer of its own. It prints one row per
// CPU and, with --json FILE, writes every CPU's rates, result hashes and
// bandwidth; judging them is the results tool's (matmul-results cores).
//
// Usage: matmul-cores [--seconds S] [--stream-mib N] [--json FILE]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "arguments.hpp"
#include "blas/library.hpp"
#include "core_products.hpp"
#include "core_screen.hpp"
#include "whole_file.hpp"

namespace {

// Printed to standard output by --help, and handed to the shared usage_error for any bad argument.
constexpr const char* kUsage =
    "usage: matmul-cores [--seconds S] [--stream-mib N] [--json FILE]\n"
    "  --seconds: the whole screen, on every CPU at once (default 5)\n"
    "  --stream-mib: each CPU's buffer for the memory stream (default: 16, or 4 times its\n"
    "    share of the last-level cache where that is more)";

// Binds this program's name and usage text, so each parse failure in main needs only the reason
// and the offending text.
int usage_error(const char* why, const char* what) {
  return ::usage_error("matmul-cores", kUsage, why, what);
}

// Nineteen bytes hold "0x", sixteen zero-padded hex digits and the terminator, so every hash has
// the same width; 255 becomes "0x00000000000000ff".
std::string hex(std::uint64_t hash) {
  char text[19];
  (void)std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// One multiply and one add per inner step of a cube of side kScreenSize, so 2·n³ flops per
// product; for a side of 100 that is 2e6.
constexpr double kProductFlop = 2.0 * kScreenSize * kScreenSize * kScreenSize;

// Turns one product's time into GFLOP/s: 2e6 flops in 1 ms gives 2.0. Zero or negative seconds
// give 0 instead of a division by zero.
double rate(double seconds) {
  return seconds > 0 ? kProductFlop / seconds * 1e-9 : 0.0;
}

// The best round's: the CPU's own speed (see ProductRuns).
double gflops(const ProductRuns& runs) {
  return rate(runs.best_seconds);
}

// Bytes over seconds, in GB/s. With no time recorded or a negative byte count it gives 0; cpu_json
// writes null where the bytes are negative.
double gbs(const CpuScreen& c) {
  return c.stream_seconds > 0 && c.stream_bytes >= 0 ? c.stream_bytes / c.stream_seconds * 1e-9
                                                     : 0.0;
}

// JSON has no infinity: a share or ratio that is unknown or not finite is null.
nlohmann::ordered_json number_or_null(double v, bool known) {
  // The bound v < 1e300 rejects infinity, and NaN fails the comparison, so both become null.
  return known && v < 1e300 ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// gflops comes from the best round and median_round_gflops from the median round, so a report can
// set peak against typical speed.
nlohmann::ordered_json product_json(const ProductRuns& runs) {
  return {{"reps", runs.reps},
          {"seconds", runs.seconds},
          {"rounds", runs.rounds},
          {"gflops", gflops(runs)},
          {"median_round_gflops", rate(runs.median_seconds)}};
}

// wrong_hash is present only when some naive result was wrong. The library's products list each
// distinct hash with how many times it came out. A negative numa_node becomes null.
nlohmann::ordered_json cpu_json(const CpuScreen& c) {
  nlohmann::ordered_json naive = product_json(c.naive);
  naive["wrong"] = c.naive_wrong;
  naive["wrong_hash"] = c.naive_wrong > 0 ? nlohmann::ordered_json(hex(c.naive_wrong_hash))
                                          : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json blas = product_json(c.blas);
  blas["hashes"] = nlohmann::ordered_json::array();
  for (const HashCount& h : c.blas_hashes) {
    blas["hashes"].push_back({{"hash", hex(h.hash)}, {"count", h.count}});
  }
  return {{"cpu", c.cpu},
          {"numa_node",
           c.numa_node < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(c.numa_node)},
          {"core_type", c.core_type},
          {"pinned", c.pinned},
          {"naive", naive},
          {"blas", blas},
          {"compute",
           {{"seconds", c.compute_seconds},
            {"cpu_share", number_or_null(c.compute_cpu_share, c.compute_cpu_share >= 0)}}},
          {"stream",
           {{"bytes", c.stream_bytes},
            {"seconds", c.stream_seconds},
            {"gbs", c.stream_bytes >= 0 ? nlohmann::ordered_json(gbs(c))
                                        : nlohmann::ordered_json(nullptr)},
            {"cpu_share", number_or_null(c.stream_cpu_share, c.stream_cpu_share >= 0)}}}};
}

// The size, seed and known naive hash go into the report, so the results tool can check each CPU
// against them without rerunning.
nlohmann::ordered_json to_json(const Screen& s) {
  nlohmann::ordered_json cpus = nlohmann::ordered_json::array();
  for (const CpuScreen& c : s.cpus) {
    cpus.push_back(cpu_json(c));
  }
  nlohmann::ordered_json variants = nlohmann::ordered_json::array();
  for (const LibraryVariant& v : s.variants) {
    variants.push_back({{"hash", hex(v.hash)},
                        {"differing", v.differing},
                        {"beyond_bound", v.beyond},
                        {"worst_of_bound", number_or_null(v.worst_of_bound, true)}});
  }
  return {{"library", library_name()},
          {"library_version", library_version()},
          {"unit", screen_unit()},
          {"size", kScreenSize},
          {"seed", kScreenSeed},
          {"naive_known_hash", hex(kNaiveKnownHash)},
          {"compute_seconds", s.compute_seconds},
          {"stream_seconds", s.stream_seconds},
          {"stream_bytes_per_cpu", s.stream_bytes},
          {"stream_build", s.stream_build},
          {"cpus", cpus},
          {"blas_variants", variants}};
}

// The total bandwidth adds every CPU's stream rate, because they all stream at once. A CPU whose
// library products gave more than one hash is flagged on its own row.
void print_text(const Screen& s) {
  std::printf("%5s %4s %-12s %10s %10s %9s %6s %6s\n", screen_unit(), "numa", "type", "naive GF/s",
              "blas GF/s", "mem GB/s", "wrong", "share");
  double total = 0;
  std::int64_t naive_wrong = 0;
  for (const CpuScreen& c : s.cpus) {
    total += gbs(c);
    naive_wrong += c.naive_wrong;
    std::printf("%5d %4d %-12s %10.2f %10.2f %9.2f %6lld %6.2f%s\n", c.cpu, c.numa_node,
                c.core_type.empty() ? "-" : c.core_type.c_str(), gflops(c.naive), gflops(c.blas),
                gbs(c), static_cast<long long>(c.naive_wrong), c.compute_cpu_share,
                c.blas_hashes.size() > 1 ? "  library results differ" : "");
  }
  // An empty variant list is counted as one distinct library result.
  std::printf(
      "%zu %s, memory %.2f GB/s in all, naive results wrong: %lld, library results: %zu "
      "distinct\n",
      s.cpus.size(), std::string(screen_unit()) == "cpu" ? "CPUs" : "devices", total,
      static_cast<long long>(naive_wrong), s.variants.empty() ? std::size_t{1} : s.variants.size());
}

}  // namespace

int main(int argc, char** argv) {
  ScreenRequest request;
  const char* json_path = nullptr;
  // An option that takes a value only matches when a next argument exists; otherwise it falls
  // through to the unknown-argument error.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    double value = 0;
    if (arg == "--seconds" && has_value) {
      if (!parse_number(argv[++i], 0.05, 600, request.seconds)) {
        return usage_error("--seconds needs seconds from 0.05 to 600", argv[i]);
      }
    } else if (arg == "--stream-mib" && has_value) {
      if (!parse_number(argv[++i], 1, 4096, value)) {
        return usage_error("--stream-mib needs MiB from 1 to 4096", argv[i]);
      }
      // MiB become bytes rounded down to a multiple of 64: 1.00001 MiB gives 1048586 bytes, then
      // 1048576. When the option is absent, stream_bytes keeps its default from ScreenRequest.
      request.stream_bytes = static_cast<std::int64_t>(value * (1 << 20)) / 64 * 64;
    } else if (arg == "--json" && has_value && argv[i + 1][0] != '\0') {
      json_path = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    } else {
      return usage_error("unknown or incomplete argument", argv[i]);
    }
  }
  // Set before run_screen, so the library's thread setting is already in place for every product
  // the screen runs.
  library_use_one_thread();
  Screen screen;
  try {
    // Any exception from the screen ends the run with its message and exit status 1, before
    // anything is printed.
    screen = run_screen(request);
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "matmul-cores: %s\n", e.what());
    return 1;
  }
  // With no CPU to screen there is nothing to print or write, so this is an error rather than an
  // empty table.
  if (screen.cpus.empty()) {
    (void)std::fprintf(stderr, "matmul-cores: no %s this process may run on\n", screen_unit());
    return 1;
  }
  print_text(screen);
  // The table is already printed when the JSON write fails, yet the exit status is still 1.
  if (json_path != nullptr && !write_whole_file(json_path, to_json(screen).dump(2) + "\n")) {
    (void)std::fprintf(stderr, "matmul-cores: cannot write %s\n", json_path);
    return 1;
  }
  // A failed flush of standard output also counts as failure, so a truncated table is not reported
  // as success.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
