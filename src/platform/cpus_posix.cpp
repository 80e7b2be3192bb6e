// The CPUs one by one on Linux: the affinity mask, sched_setaffinity and
// sched_getcpu, and sysfs for each CPU's NUMA node and Arm core part.
#include "cpus.hpp"

#include <dirent.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "cpu.hpp"

namespace {
// Room for the largest CPU ids Linux is built for (CONFIG_NR_CPUS 8192).
constexpr int kMaxCpus = 8192;

std::string sysfs_cpu(int cpu) {
  return "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}
}  // namespace

std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (set == nullptr) {
    return cpus;
  }
  const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  // The kernel leaves offline CPUs out of the mask it returns.
  if (sched_getaffinity(0, size, set) == 0) {
    for (int cpu = 0; cpu < kMaxCpus; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set)) {
        cpus.push_back(cpu);
      }
    }
  }
  CPU_FREE(set);
  return cpus;
}

bool pin_this_thread(int cpu) {
  if (cpu < 0 || cpu >= kMaxCpus) {
    return false;
  }
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (set == nullptr) {
    return false;
  }
  const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  CPU_SET_S(static_cast<std::size_t>(cpu), size, set);
  // Pid 0 is the calling thread, not the whole process.
  const bool pinned = sched_setaffinity(0, size, set) == 0;
  CPU_FREE(set);
  return pinned;
}

int current_cpu() {
  return sched_getcpu();
}

int numa_node_of(int cpu) {
  // sysfs links each CPU to its node: cpuN/nodeM.
  DIR* dir = opendir(sysfs_cpu(cpu).c_str());
  if (dir == nullptr) {
    return -1;
  }
  int node = -1;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    if (std::strncmp(entry->d_name, "node", 4) == 0 && entry->d_name[4] != '\0') {
      const long n = std::strtol(entry->d_name + 4, &end, 10);
      if (*end == '\0' && n >= 0) {
        node = static_cast<int>(n);
        break;
      }
    }
  }
  closedir(dir);
  return node;
}

std::string core_type_of(int cpu) {
  const char* hybrid = hybrid_core_name(cpu_hybrid_core_type());
  if (hybrid[0] != '\0') {
    return hybrid;
  }
  // Arm: big and little cores are parts of their own (MIDR_EL1); its
  // revision field is masked off, since a revision is no other kind of core.
  std::ifstream midr(sysfs_cpu(cpu) + "/regs/identification/midr_el1");
  unsigned long long value = 0;
  if (midr >> std::hex >> value) {
    char text[32];
    (void)std::snprintf(text, sizeof text, "midr 0x%08llx", value & ~0xfull & 0xffffffffull);
    return text;
  }
  return "";
}

namespace {
// A sysfs CPU list ("0-7,16-23") holds `cpu`.
bool list_holds(const std::string& list, int cpu) {
  const char* p = list.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p) {
      return false;
    }
    long last = first;
    if (*end == '-') {
      p = end + 1;
      last = std::strtol(p, &end, 10);
    }
    if (cpu >= first && cpu <= last) {
      return true;
    }
    if (*end != ',') {
      return false;
    }
    p = end + 1;
  }
  return false;
}
}  // namespace

std::int64_t cache_share_bytes(int cpu, const std::vector<int>& cpus) {
  int best_level = 0;
  std::int64_t bytes = 0;
  std::string shared;
  for (int index = 0; index < 8; ++index) {
    const std::string dir = sysfs_cpu(cpu) + "/cache/index" + std::to_string(index);
    std::ifstream level_file(dir + "/level");
    std::ifstream size_file(dir + "/size");
    std::ifstream list_file(dir + "/shared_cpu_list");
    int level = 0;
    std::int64_t kib = 0;
    std::string list;
    if (!(level_file >> level) || !(size_file >> kib) || !(list_file >> list)) {
      continue;  // "size" reads "491520K": the number is KiB
    }
    if (level > best_level) {
      best_level = level;
      bytes = kib * 1024;
      shared = list;
    }
  }
  std::int64_t sharing = 0;
  for (const int other : cpus) {
    sharing += list_holds(shared, other) ? 1 : 0;
  }
  return sharing > 0 ? bytes / sharing : bytes;
}

std::int64_t thread_cpu_nanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
