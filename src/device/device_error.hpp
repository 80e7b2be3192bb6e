// A device that cannot run the product: why, in one line, and the exit
// status the program ends with.
#pragma once

#include <stdexcept>
#include <string>

struct DeviceError : std::runtime_error {
  DeviceError(int exit_status, const std::string& message)
      : std::runtime_error(message), status(exit_status) {}
  int status;
};
