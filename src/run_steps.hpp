// The steps every program's run shares, whatever multiplies: the inputs
// made and filled from one seed, and the report written and flushed.
#pragma once

#include <cstdio>
#include <vector>

#include "memory_check.hpp"
#include "random_fill.hpp"

// A, B and the two products, each at the problem's size.
struct Matrices {
  std::vector<double> A;
  std::vector<double> B;
  std::vector<double> C_blas;
  std::vector<double> C_simple;
};

// Refuses a run that the memory limits leave no room for, with what the
// library's multiply adds; then creates the four matrices zero-filled and
// fills A and B from one seed. Returns kExitOk, or a failure's exit status
// after one line on `err`.
int make_inputs(SeedSource seed_source, const MultiplyMemory& library, Matrices& matrices,
                std::FILE* err);

// Prints the three lines for these times and products, and flushes them.
// Returns kExitOk, or kExitReportLost after one line on `err`.
int write_report(std::FILE* out, std::FILE* err, double simple_ms, double blas_ms,
                 const Matrices& matrices);
