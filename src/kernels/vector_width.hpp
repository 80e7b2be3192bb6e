// Which vector width the naive loop's AVX-512 builds should prefer on a
// CPU: the rule, kept apart from the CPU's identification so that it can be
// tried on any CPU's identity.
#pragma once

#include "platform/cpu.hpp"

// 512 or 256: the width of the x86-64-v4 build to run on `cpu`. Depends on
// nothing but the identity, so every run on one machine makes the same
// choice. The evidence for each case is in docs/performance.md.
int naive_vector_width(const CpuIdentity& cpu);
