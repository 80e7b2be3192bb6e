// The CPUs one by one, for the screen that runs a worker on each: which
// CPUs this process may use, pinning a thread to one, and what the OS
// says of each (its NUMA node, its core type). One implementation per OS
// (cpus_posix.cpp, cpus_windows.cpp), chosen by the build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The CPUs in this process's affinity mask that are online, in ascending
// order, numbered as the OS numbers them (Linux's CPU ids; on Windows,
// 64 per processor group, group by group). Empty where it cannot be read.
std::vector<int> allowed_cpus();

// Pins the calling thread to `cpu`, one of allowed_cpus(). False where
// the OS refused.
bool pin_this_thread(int cpu);

// The CPU the calling thread runs on now; -1 where the OS cannot say.
int current_cpu();

// The NUMA node that holds `cpu`; -1 where the OS shows none.
int numa_node_of(int cpu);

// What kind of core `cpu` is, where a CPU has more than one kind: on
// hybrid x86 (CPUID leaf 1Ah, read on the calling thread, which must run
// on `cpu`) "performance" or "efficient"; on Arm, its MIDR part
// ("midr 0x410fd0c0"). Empty where every core is of one kind, or the OS
// cannot say.
std::string core_type_of(int cpu);

// The bytes of the last-level cache that `cpu` has, divided among those
// of `cpus` that share it: what one of them can keep there while all
// stream at once. 0 where the OS does not say.
std::int64_t cache_share_bytes(int cpu, const std::vector<int>& cpus);

// CPU time the calling thread has used, in nanoseconds; -1 where unknown.
std::int64_t thread_cpu_nanoseconds();
