// The screen's product by the plainest loop there is, compiled without
// vectorisation or contraction (tests/CMakeLists.txt): each element starts
// at zero and adds its products one at a time, each rounded, in increasing
// p. The naive loop promises exactly these bits.
#include "scalar_product.hpp"

void scalar_product(const double* a, const double* b, int n, double* c) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int p = 0; p < n; ++p) {
        const double term = a[i * n + p] * b[p * n + j];
        sum = sum + term;
      }
      c[i * n + j] = sum;
    }
  }
}
