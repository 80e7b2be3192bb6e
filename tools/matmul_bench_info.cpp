// matmul-bench-info: what the benchmark beside it was built with and which
// OpenBLAS it runs, and the problem it solves, as one JSON object, for
// reports that name their source. --json says so; it is also the default.
#include <cstdio>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "build_info.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    // Asked for: the usage on standard output, and success, as matmul-limits does.
    (void)std::printf("usage: matmul-bench-info [--json]\n");
    return 0;
  }
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--json") != 0)) {
    (void)std::fprintf(stderr, "usage: matmul-bench-info [--json]\n");
    return 2;
  }
  try {
    nlohmann::ordered_json facts = nlohmann::ordered_json::object();
    for (const auto& [name, value] : build_facts()) {
      facts[name] = value;
    }
    // A library's text that is not UTF-8 is kept, its bad bytes replaced.
    std::printf(
        "%s\n",
        facts.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "matmul-bench-info: %s\n", e.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
