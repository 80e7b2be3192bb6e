// One row-major product through a binding's cblas_dgemm: the call's
// arguments (no transposes, alpha 1, beta 0, each leading dimension the
// row length) stated once for every library. A template, so that each
// binding passes the function and enumerators of its own library's header.
#pragma once

#include <cstdint>

template <typename Dgemm, typename Order, typename Transpose>
void row_major_dgemm(Dgemm dgemm, Order row_major, Transpose no_transpose, const double* A,
                     const double* B, std::int32_t m, std::int32_t k, std::int32_t n, double* C) {
  dgemm(row_major, no_transpose, no_transpose, m, n, k, 1.0, A, k, B, n, 0.0, C, n);
}
