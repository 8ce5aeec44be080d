// Kernels of BLAS.h with builds for several instruction sets (see
// cpu_features.h): the same operations on every value, in the same order, as
// the BLAS.h kernel named, so every build gives its bits.
#pragma once

#include "frontend/linalg/ComplexMatrix.h"
#include "frontend/linalg/ComplexVector.h"
#include "frontend/linalg/cpu_features.h"

// As BLAS_entryMultiplySumRows_cmcm (out[j] += sum_i a[i][j] b[i][j], rows
// added one after the other, padding lanes included): the portable and AVX2
// builds keep the sums in registers over the rows.
void BLAS_entryMultiplySumRowsWith_cmcm(LinalgKernels kernels, const ComplexMatrix* a,
                                        const ComplexMatrix* b, ComplexVector* out);
