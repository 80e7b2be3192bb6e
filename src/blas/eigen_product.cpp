// Eigen's product, compiled once per instruction-set level (Eigen picks its
// vector code when it is compiled, not when it runs), each copy under the
// name MATMUL_EIGEN_FUNCTION, with its facts and thread setting beside it
// (_simd, _threads, _set_threads). blas/eigen.cpp runs the highest copy
// this CPU supports. Each copy's Eigen is renamed (the build defines
// `Eigen` as a namespace of its own), or the linker would keep one copy of
// each of Eigen's inline functions, perhaps one this CPU cannot run.
#include <Eigen/Core>
#include <cstdint>

#ifndef MATMUL_EIGEN_FUNCTION
#error "MATMUL_EIGEN_FUNCTION names this build of the product"
#endif
#define MATMUL_EIGEN_JOIN2(a, b) a##b
#define MATMUL_EIGEN_JOIN(a, b) MATMUL_EIGEN_JOIN2(a, b)

namespace {
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
}  // namespace

// The caller's row-major arrays as Eigen matrices, in place: no copy.
void MATMUL_EIGEN_FUNCTION(const double* A, const double* B, std::int32_t m, std::int32_t k,
                           std::int32_t n, double* C) {
  const Eigen::Map<const RowMajor> a(A, m, k);
  const Eigen::Map<const RowMajor> b(B, k, n);
  Eigen::Map<RowMajor> c(C, m, n);
  c.noalias() = a * b;
}

const char* MATMUL_EIGEN_JOIN(MATMUL_EIGEN_FUNCTION, _simd)() {
  return Eigen::SimdInstructionSetsInUse();
}
int MATMUL_EIGEN_JOIN(MATMUL_EIGEN_FUNCTION, _threads)() {
  return Eigen::nbThreads();
}
void MATMUL_EIGEN_JOIN(MATMUL_EIGEN_FUNCTION, _set_threads)(int threads) {
  Eigen::setNbThreads(threads);
}
