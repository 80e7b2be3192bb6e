// For every library that multiplies on the CPU itself: no device to tell of.
#include "blas/library.hpp"

std::vector<std::pair<std::string, std::string>> library_device_facts() {
  return {};
}
