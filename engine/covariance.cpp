// The last preparations before the iteration loop: the parameter error file
// created, every covariance matrix of an observation group replaced by an
// inverse square-root factor F (F F^T = C^-1 for a symmetric positive
// definite C), the prior-information rows transformed by it, and the run
// management settings written.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/blas_lapack.h"
#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/iteration.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "runmgr/runmgr.h"

namespace enk {

// Does nothing when there are no prior-information rows or no covariance matrix. For each group
// with a matrix h of order m, it gathers up to m of the group's prior values into work[1..c], then
// writes each of those rows back as F^T times the gathered vector. A group past the end of the
// index vector counts as having no matrix.
void apply_group_cov_matrices(std::vector<double>& values, std::vector<double>& work) {
    const ControlData& cd = control_data();
    const ControlDimensions& d = cd.dims;
    if (d.row_count == d.observation_count || d.covariance_count < 1) return;
    const std::vector<int>& index = cd.observation_groups.covariance_index;
    for (int g = 1; g <= d.NOBSGP; ++g) {
        const int h = g < static_cast<int>(index.size()) ? index[g] : 0;
        if (h == 0) continue;
        const int m = cd.covariance.member_count[h];
        const std::vector<double>& f = cd.covariance.matrix[h];
        // Gather the group's prior values in row order, then v := F^T v.
        int c = 0;
        // Only rows after observation_count are prior rows. Gathering comes first so that later
        // rows read original values, not ones already transformed; work needs at least m + 1
        // entries.
        for (int row = d.observation_count + 1; row <= d.row_count && c < m; ++row) {
            if (cd.observations.group[row] == g) work[++c] = values[row];
        }
        int q = 0;
        // q counts the group's rows again in the same order, so the q-th row receives column q of
        // F dotted with the gathered values.
        for (int row = d.observation_count + 1; row <= d.row_count && q < c; ++row) {
            if (cd.observations.group[row] != g) continue;
            ++q;
            double sum = 0.0;
            for (int l = 1; l <= m; ++l) sum += f[at(l, q, m)] * work[l];
            values[row] = sum;
        }
    }
}

// The matrix must have leading dimension R; its column is copied into a 1-based vector and copied
// back after the transform.
void apply_group_cov_matrices_column(std::vector<double>& matrix, int column, std::vector<double>& work) {
    const int R = control_data().dims.row_count;
    // The column goes through the one routine by way of a row vector.
    std::vector<double> values(static_cast<std::size_t>(R) + 1);
    for (int i = 1; i <= R; ++i) values[i] = matrix[at(i, column, R)];
    apply_group_cov_matrices(values, work);
    for (int i = 1; i <= R; ++i) matrix[at(i, column, R)] = values[i];
}

// Replaces covariance matrix h (order m) by U diag(1 / sqrt(s)).
int factor_covariance_matrix(ControlData& cd, int h) {
    // jobu "O" overwrites a with U, and jobvt "N" skips VT. The U and VT arguments are dummies
    // with leading dimension 1. The singular values land in covariance_singular_values[1..m], so
    // that vector must hold at least m + 1 entries.
    EnsembleState& e = ensemble_state();
    const int m = cd.covariance.member_count[h];
    std::vector<double>& a = cd.covariance.matrix[h];
    const int lda = m > 0 ? m : 1;
    int info = 0;
    double unused_u = 0.0;
    double unused_vt = 0.0;
    const int ld_unused = 1;
    // Workspace: what a query asks for, or more.
    int lwork = -1;
    double query = 0.0;
    // lwork -1 makes this call a workspace query only; the optimal length comes back in query.
    dgesvd_("O", "N", &m, &m, a.data(), &lda, &e.covariance_singular_values[1], &unused_u, &ld_unused, &unused_vt,
            &ld_unused, &query, &lwork, &info, 1, 1);
    if (info != 0) {
        set_message("SVD failure in inverting a covariance matrix.");
        return 1;
    }
    // The buffer is the larger of the query and 5m + 1, plus one; for m = 3 and a query of 10 that
    // gives 17 entries.
    std::vector<double> work(static_cast<std::size_t>(std::max(query, static_cast<double>(5 * m + 1))) + 1);
    lwork = static_cast<int>(work.size());
    dgesvd_("O", "N", &m, &m, a.data(), &lda, &e.covariance_singular_values[1], &unused_u, &ld_unused, &unused_vt,
            &ld_unused, work.data(), &lwork, &info, 1, 1);
    if (info != 0) {
        set_message("SVD failure in inverting a covariance matrix.");
        return 1;
    }
    // For a symmetric positive definite C = U S U^T, scaling column k of U by 1/sqrt(s_k) gives F
    // with F F^T = C^-1. For s_k = 4 the column is halved. A value at or below 1e-50 in magnitude
    // gives a zero column instead of an infinite one.
    for (int k = 1; k <= m; ++k) {
        double s = e.covariance_singular_values[k];
        s = std::fabs(s) > 1e-50 ? 1.0 / s : 0.0;
        s = std::sqrt(s);
        for (int i = 1; i <= m; ++i) a[at(i, k, m)] *= s;
    }
    return 0;
}

namespace {

// Any old error file is removed, then a new one is opened for writing; either failure sets the
// message and ends the run with END_ERROR.
int set_up_parameter_error_file() {
    const std::string& name = ctx().error_file_name;
    if (delete_file(name) != 0) {
        set_message("Cannot delete error file " + trim_right(name) + " from previous KV suite program run.");
        return END_ERROR;
    }
    if (open_file(PARAMETER_ERROR_UNIT, "w", name, 6) != 0) {
        close_unit(PARAMETER_ERROR_UNIT);
        set_message("Cannot open file " + quote_if_blank(name) +
                    " to record parameter sets that cause model run failure.");
        return END_ERROR;
    }
    return PHASE_OK;
}

}  // namespace

int prepare_iteration_loop(ControlData& cd, EngineRun& /*run*/) {
    EnsembleState& e = ensemble_state();
    const ControlDimensions& d = cd.dims;

    if (int end = set_up_parameter_error_file(); end != PHASE_OK) return end;

    if (d.covariance_count >= 1) {
        try {
            // Sized max(K, 1) + 1, so entries 1..K hold the singular values of the largest matrix.
            e.covariance_singular_values.assign(static_cast<std::size_t>(std::max(e.K, 1)) + 1, 0.0);
        } catch (const std::bad_alloc&) {
            set_message("Cannot allocate sufficient memory to continue execution.");
            return END_ERROR;
        }
        const std::vector<int>& index = cd.observation_groups.covariance_index;
        for (int g = 1; g <= d.NOBSGP; ++g) {
            const int h = index[g];
            if (h == 0) continue;
            bool done = false;
            // A matrix shared by several groups is factored only at its first group; factoring it
            // again would work on the factor itself.
            for (int earlier = 1; earlier < g; ++earlier) done = done || index[earlier] == h;
            if (!done && factor_covariance_matrix(cd, h) != 0) return END_ERROR;
            for (int row = d.observation_count + 1; row <= d.row_count; ++row) {
                // The factor now carries the group's weighting, so its prior rows get weight 1.
                if (cd.observations.group[row] == g) cd.observations.weight_squared[row] = 1.0;
            }
        }
        // The prior rows of the observation ensemble and the data model's
        // prior values, transformed alike.
        if (cd.enk.REGDIVERSE == 2) {
            for (int j = 1; j <= cd.enk.NREAL; ++j) apply_group_cov_matrices_column(e.observations, j, e.covariance_work);
        } else {
            // Column 1 is transformed once, and its prior rows are then copied into every other
            // realization's column.
            apply_group_cov_matrices_column(e.observations, 1, e.covariance_work);
            for (int j = 2; j <= cd.enk.NREAL; ++j) {
                for (int i = d.observation_count + 1; i <= d.row_count; ++i) {
                    e.observations[at(i, j, e.R)] = e.observations[at(i, 1, e.R)];
                }
            }
        }
        apply_group_cov_matrices(cd.observations.value, e.covariance_work);
    }

    if (write_run_management_settings(0) != 0) return END_ERROR;
    // The loop starts with lambda reset to zero.
    iteration_state().current_lambda = 0.0;
    return PHASE_OK;
}

}  // namespace enk
