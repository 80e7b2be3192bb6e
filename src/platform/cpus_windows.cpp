// The CPUs one by one on 64-bit Windows: processor groups of up to 64
// CPUs each, numbered group by group as one list.
#include <windows.h>

#include "cpu.hpp"
#include "cpus.hpp"

namespace {
// CPU numbers are group * 64 + bit, a full 64 slots per group even when fewer processors are
// active; e.g. CPU 70 is group 1, bit 6.
constexpr int kGroupWidth = 64;

// The groups' CPUs this process may use: its primary group's by its
// affinity mask, every other group's whole (Windows 11 and Server 2022
// let a process's threads run in any group).
KAFFINITY group_mask(WORD group, WORD primary, KAFFINITY primary_mask) {
  if (group == primary) {
    return primary_mask;
  }
  const DWORD active = GetActiveProcessorCount(group);
  // A 64-bit shift by 64 is undefined, so a full group gets all ones; e.g. 36 active processors
  // give the low 36 bits.
  return active >= kGroupWidth ? ~KAFFINITY{0} : ((KAFFINITY{1} << active) - 1);
}

WORD primary_group() {
  USHORT groups[1] = {0};
  USHORT count = 1;
  // One group unless the process has spread itself; then the first.
  (void)GetProcessGroupAffinity(GetCurrentProcess(), &count, groups);
  // count is 1, so at most one group is written; if none is, groups[0] keeps its 0 and group 0 is
  // taken as primary.
  return groups[0];
}
}  // namespace

std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // The process mask covers only the primary group, and the system mask is not used.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) == 0) {
    return cpus;
  }
  const WORD primary = primary_group();
  const WORD groups = GetActiveProcessorGroupCount();
  for (WORD g = 0; g < groups; ++g) {
    const KAFFINITY mask = group_mask(g, primary, static_cast<KAFFINITY>(process_mask));
    for (int bit = 0; bit < kGroupWidth; ++bit) {
      if ((mask >> bit) & 1u) {
        // Groups and bits are walked from low to high, which keeps the list ascending as the
        // header promises.
        cpus.push_back(g * kGroupWidth + bit);
      }
    }
  }
  return cpus;
}

bool pin_this_thread(int cpu) {
  if (cpu < 0) {
    return false;
  }
  GROUP_AFFINITY affinity{};
  // This splits a number the same way allowed_cpus builds it.
  affinity.Group = static_cast<WORD>(cpu / kGroupWidth);
  affinity.Mask = KAFFINITY{1} << (cpu % kGroupWidth);
  return SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr) != 0;
}

int current_cpu() {
  PROCESSOR_NUMBER number{};
  GetCurrentProcessorNumberEx(&number);
  return number.Group * kGroupWidth + number.Number;
}

int numa_node_of(int cpu) {
  PROCESSOR_NUMBER number{};
  number.Group = static_cast<WORD>(cpu / kGroupWidth);
  number.Number = static_cast<BYTE>(cpu % kGroupWidth);
  USHORT node = 0;
  return GetNumaProcessorNodeEx(&number, &node) != 0 ? node : -1;
}

std::string core_type_of(int /*cpu*/) {
  return hybrid_core_name(cpu_hybrid_core_type());
}

std::int64_t cache_share_bytes(int cpu, const std::vector<int>& cpus) {
  DWORD length = 0;
  (void)GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
  std::vector<char> buffer(length);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
  if (length == 0 || GetLogicalProcessorInformationEx(RelationCache, first, &length) == 0) {
    return 0;
  }
  const auto holds = [](const GROUP_AFFINITY& mask, int c) {
    return mask.Group == c / kGroupWidth && ((mask.Mask >> (c % kGroupWidth)) & 1u);
  };
  int best_level = 0;
  std::int64_t bytes = 0;
  GROUP_AFFINITY shared{};
  // Records vary in length, so the walk steps by each record's Size.
  for (DWORD at = 0; at < length;) {
    const auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(&buffer[at]);
    const CACHE_RELATIONSHIP& cache = info->Cache;
    // Only caches that include cpu count, and the highest level wins, which makes it the
    // last-level cache; a later cache of equal level does not replace it.
    if (holds(cache.GroupMask, cpu) && cache.Level > best_level) {
      best_level = cache.Level;
      bytes = cache.CacheSize;
      shared = cache.GroupMask;
    }
    at += info->Size;
  }
  std::int64_t sharing = 0;
  for (const int other : cpus) {
    sharing += holds(shared, other) ? 1 : 0;
  }
  // Only CPUs in cpus that share that cache divide it, e.g. 32 MiB among 8 of them gives 4 MiB
  // each; with none, the whole size is returned.
  return sharing > 0 ? bytes / sharing : bytes;
}

std::int64_t thread_cpu_nanoseconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) == 0) {
    return -1;
  }
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // Kernel and user time are both counted as CPU time the thread used.
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}
