#pragma once
// C = A B for row-major n x n matrices, one rounded step at a time.
void scalar_product(const double* a, const double* b, int n, double* c);
