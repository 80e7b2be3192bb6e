/*
 * Shared command-line helpers: one prints a usage error and returns status 2, the other reads a
 * whole, bounded number.
 */
#include "arguments.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int usage_error(const char* tool, const char* usage, const char* why, const char* what) {
  (void)std::fprintf(stderr, "%s: %s%s%s\n%s\n", tool, why, what[0] != '\0' ? ": " : "", what,
                     usage);
  return 2;
}

bool parse_number(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // The negated range test also rejects NaN, which fails every comparison.
  if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high)) {
    return false;
  }
  out = v;
  return true;
}
