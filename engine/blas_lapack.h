// The Fortran entry points of BLAS and LAPACK that the engine calls, declared
// once. Arguments go by reference; integers are 32-bit; matrices are column
// by column. Each character argument is followed, after the last ordinary
// argument, by its hidden length (the Fortran calling convention): pass 1 for
// each, in the order of the character arguments.
#pragma once

#include <cstddef>

extern "C" {

// C := alpha A Aᵀ + beta C (trans "n", A n x k) or alpha Aᵀ A + beta C
// (trans "t", A k x n); only the uplo triangle of the n x n C is referenced.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);

// C := alpha op(A) op(B) + beta C, op(A) m x k, op(B) k x n.
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len, std::size_t transb_len);

// y := alpha op(A) x + beta y, A m x n.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);

// Singular value decomposition A = U diag(s) VT of the m x n A, which is
// overwritten. lwork -1 asks for the optimal workspace length in work[0].
// info 0 success, < 0 an illegal argument, > 0 no convergence.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
             double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
             const int* lwork, int* info, std::size_t jobu_len, std::size_t jobvt_len);

// OpenBLAS's control of its own threads: the number of threads one call
// may use (for every call made after it), and that number. Declared weak, so
// that the program also links and runs against a BLAS without them: the
// address of a missing one is then null (see use_one_blas_thread).
void openblas_set_num_threads(int num_threads) __attribute__((weak));
int openblas_get_num_threads(void) __attribute__((weak));

}  // extern "C"
