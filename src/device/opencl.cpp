/*
 * Finds the OpenCL devices, picks one and opens a profiling queue on it, turning every failing
 * OpenCL status into a DeviceError through check_cl. opencl_devices gathers each device's facts,
 * and choose_opencl_device picks from that list by the selection or by GPU and FP64.
 * chosen_opencl_session builds one OpenClSession from that choice and keeps it. The session makes
 * buffers and markers on its single in-order queue, and device_span_ms reads the profiling clock
 * between two markers, so both markers must come from that queue.
 */
#include "device/opencl.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "run.hpp"

namespace {
// Asks for the size first, then fills a string of exactly that size. A failed size query or a size
// of 0 gives an empty string, so a platform that will not name itself still lists.
std::string platform_text(cl_platform_id platform, cl_platform_info what) {
  std::size_t size = 0;
  if (clGetPlatformInfo(platform, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
    return "";
  }
  std::string text(size, '\0');
  clGetPlatformInfo(platform, what, size, text.data(), nullptr);
  return text_before_nul(text);
}

// The same two-step query as platform_text, for a device's text properties.
std::string device_text(cl_device_id device, cl_device_info what) {
  std::size_t size = 0;
  if (clGetDeviceInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
    return "";
  }
  std::string text(size, '\0');
  clGetDeviceInfo(device, what, size, text.data(), nullptr);
  return text_before_nul(text);
}

// Reads a fixed-size property straight into T. On failure the result is a value-initialized T, so
// a device that cannot answer reads as no GPU, no FP64 and zero memory.
template <typename T>
T device_value(cl_device_id device, cl_device_info what) {
  T value{};
  if (clGetDeviceInfo(device, what, sizeof value, &value, nullptr) != CL_SUCCESS) {
    return T{};
  }
  return value;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 valid arguments for std::tolower.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool all_digits(const std::string& text) {
  // Fewer than six digits keeps std::stoul well inside its range. A longer run of digits is taken
  // as part of a name instead.
  return !text.empty() && text.size() < 6 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}
}  // namespace

std::string text_before_nul(std::string text) {
  // A size of 5 holding "abcd" and its NUL gives "abcd"; text with no NUL comes back whole.
  const std::size_t end = text.find('\0');
  if (end != std::string::npos) {
    text.resize(end);
  }
  return text;
}

std::vector<OpenClDeviceFacts> opencl_devices() {
  cl_uint platform_count = 0;
  // A first call with no array only counts the platforms. Any error here, as well as a count of 0,
  // is reported as having no platform, with the no-device exit status.
  const cl_int status = clGetPlatformIDs(0, nullptr, &platform_count);
  if (status != CL_SUCCESS || platform_count == 0) {
    throw DeviceError(kExitNoDevice,
                      "no OpenCL platform: install one (Debian: pocl-opencl-icd "
                      "for the CPU) or a GPU's OpenCL driver");
  }
  std::vector<cl_platform_id> platforms(platform_count);
  check_cl(clGetPlatformIDs(platform_count, platforms.data(), nullptr), "listing the platforms");
  std::vector<OpenClDeviceFacts> devices;
  for (cl_platform_id platform : platforms) {
    cl_uint count = 0;
    // OpenCL reports a platform with no devices as an error, so this skips that platform instead
    // of failing the whole listing.
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) {
      continue;  // a platform without devices
    }
    std::vector<cl_device_id> ids(count);
    check_cl(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr),
             "listing the devices");
    for (cl_device_id id : ids) {
      OpenClDeviceFacts facts;
      facts.id = id;
      facts.platform = platform_text(platform, CL_PLATFORM_NAME);
      facts.name = device_text(id, CL_DEVICE_NAME);
      facts.version = device_text(id, CL_DEVICE_VERSION);
      // CL_DEVICE_TYPE is a bit field, so the GPU bit is tested alone. Any nonzero FP64
      // configuration counts as double-precision support.
      facts.gpu = (device_value<cl_device_type>(id, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_GPU) != 0;
      facts.fp64 = device_value<cl_device_fp_config>(id, CL_DEVICE_DOUBLE_FP_CONFIG) != 0;
      facts.global_memory = device_value<cl_ulong>(id, CL_DEVICE_GLOBAL_MEM_SIZE);
      facts.max_allocation = device_value<cl_ulong>(id, CL_DEVICE_MAX_MEM_ALLOC_SIZE);
      facts.compute_units = device_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS);
      devices.push_back(facts);
    }
  }
  return devices;
}

OpenClDeviceFacts choose_opencl_device(const std::vector<OpenClDeviceFacts>& devices,
                                       const char* selection) {
  // A null selection (the variable unset) and an empty one both fall through to the automatic
  // choice.
  const std::string wanted = selection != nullptr ? selection : "";
  if (!wanted.empty()) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      // A selection of digits only ever matches by index, so "1" picks the second listed device.
      // Otherwise it matches, ignoring case, as a substring of "platform name", and the first
      // device whose combined text contains it wins.
      const bool named =
          all_digits(wanted)
              ? std::stoul(wanted) == i
              : lower(devices[i].platform + " " + devices[i].name).find(lower(wanted)) !=
                    std::string::npos;
      if (named) {
        // A named device without FP64 is an error, not a reason to look further.
        if (!devices[i].fp64) {
          throw DeviceError(kExitNoDevice,
                            "the OpenCL device " + wanted + " has no FP64: " + devices[i].name);
        }
        return devices[i];
      }
    }
    throw DeviceError(kExitNoDevice, std::string("no OpenCL device matches ") +
                                         kOpenClDeviceVariable + "=" + wanted);
  }
  // Two passes: the first takes only GPUs with FP64, the second any device with FP64. With a CPU
  // and a GPU that both have FP64, listed in that order, the first pass returns the GPU.
  for (bool want_gpu : {true, false}) {
    for (const OpenClDeviceFacts& device : devices) {
      if (device.fp64 && (device.gpu || !want_gpu)) {
        return device;
      }
    }
  }
  throw DeviceError(kExitNoDevice, "no OpenCL device with FP64 (double precision): " +
                                       std::to_string(devices.size()) + " device(s) without it");
}

std::string opencl_memory_shortfall(const OpenClDeviceFacts& device,
                                    const std::vector<std::uint64_t>& buffer_bytes) {
  // The sum is checked against global memory and the largest single buffer against the allocation
  // limit. The total comes first, so its message wins when both fail. Example: four 8 MB buffers
  // need 32 MB, and a device with 24 MB reports the total.
  std::uint64_t total = 0;
  std::uint64_t largest = 0;
  for (std::uint64_t bytes : buffer_bytes) {
    total += bytes;
    largest = std::max(largest, bytes);
  }
  if (total > device.global_memory) {
    return "the buffers need " + std::to_string(total) + " bytes, the device has " +
           std::to_string(device.global_memory);
  }
  if (largest > device.max_allocation) {
    return "a buffer needs " + std::to_string(largest) + " bytes, the device allocates at most " +
           std::to_string(device.max_allocation);
  }
  return "";
}

void check_cl(cl_int status, const char* what) {
  if (status == CL_SUCCESS) {
    return;
  }
  // Statuses that mean memory ran out map to kExitNoMemory and add a note to the message; every
  // other failure maps to kExitUnexpected.
  const bool memory = status == CL_MEM_OBJECT_ALLOCATION_FAILURE || status == CL_OUT_OF_RESOURCES ||
                      status == CL_OUT_OF_HOST_MEMORY || status == CL_INVALID_BUFFER_SIZE;
  throw DeviceError(memory ? kExitNoMemory : kExitUnexpected,
                    std::string(what) + ": OpenCL error " + std::to_string(status) +
                        (memory ? " (out of device memory)" : ""));
}

OpenClSession::OpenClSession(const OpenClDeviceFacts& device) : device_(device) {
  cl_int status = CL_SUCCESS;
  // The context holds only the chosen device, and the queue is made on it afterwards. Profiling is
  // on because device_span_ms reads event timestamps. Members are destroyed in reverse order, so
  // the queue is released before its context.
  context_.reset(clCreateContext(nullptr, 1, &device_.id, nullptr, nullptr, &status));
  check_cl(status, "creating the OpenCL context");
  queue_.reset(
      clCreateCommandQueue(context_.get(), device_.id, CL_QUEUE_PROFILING_ENABLE, &status));
  check_cl(status, "creating the OpenCL queue");
}

ClBuffer OpenClSession::buffer(std::int64_t count, const double* host) {
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
  cl_int status = CL_SUCCESS;
  ClBuffer made(clCreateBuffer(context_.get(), CL_MEM_READ_WRITE, bytes, nullptr, &status));
  check_cl(status, "creating a device buffer");
  // The write blocks, so `host` may change once this returns. The fill is only enqueued, but the
  // queue runs in order, so any later command sees the zeros. The naive kernel needs them because
  // it adds into C.
  if (host != nullptr) {
    check_cl(clEnqueueWriteBuffer(queue_.get(), made.get(), CL_TRUE, 0, bytes, host, 0, nullptr,
                                  nullptr),
             "writing a device buffer");
  } else {
    const double zero = 0.0;
    check_cl(clEnqueueFillBuffer(queue_.get(), made.get(), &zero, sizeof zero, 0, bytes, 0, nullptr,
                                 nullptr),
             "zeroing a device buffer");
  }
  return made;
}

void OpenClSession::read(cl_mem buffer, std::int64_t count, double* host) {
  // The read blocks, so `host` holds the results on return, after every command enqueued before
  // it.
  check_cl(clEnqueueReadBuffer(queue_.get(), buffer, CL_TRUE, 0,
                               static_cast<std::size_t>(count) * sizeof(double), host, 0, nullptr,
                               nullptr),
           "reading a device buffer");
}

void OpenClSession::finish() {
  check_cl(clFinish(queue_.get()), "waiting for the device");
}

ClEvent OpenClSession::marker() {
  cl_event event = nullptr;
  // A marker with an empty wait list completes only after every command enqueued before it, so its
  // end time marks their end.
  check_cl(clEnqueueMarkerWithWaitList(queue_.get(), 0, nullptr, &event), "timing on the device");
  return ClEvent(event);
}

double device_span_ms(cl_event from, cl_event to) {
  // Waiting on `to` is enough: the queue is in order, so `from` has ended too. Timestamps are in
  // nanoseconds, so ends at 1,000,000 and 3,500,000 give 2.5 ms; a reversed pair gives 0.
  check_cl(clWaitForEvents(1, &to), "waiting for the device");
  cl_ulong start = 0;
  cl_ulong end = 0;
  check_cl(clGetEventProfilingInfo(from, CL_PROFILING_COMMAND_END, sizeof start, &start, nullptr),
           "reading the device's clock");
  check_cl(clGetEventProfilingInfo(to, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr),
           "reading the device's clock");
  return end >= start ? static_cast<double>(end - start) / 1e6 : 0.0;
}

// The device list and the environment variable are read only on the call that first builds the
// session. Later calls return it unchanged, whatever the variable then holds.
OpenClSession& chosen_opencl_session() {
  // A throw leaves it unmade, to be tried again by the next call.
  static OpenClSession session(
      choose_opencl_device(opencl_devices(), std::getenv(kOpenClDeviceVariable)));
  return session;
}
