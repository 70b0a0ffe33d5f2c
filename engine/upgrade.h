// The ensemble-space upgrade of one realization: a Levenberg-Marquardt step
// taken in the space spanned by the ensemble, its coefficient limits, and the
// arithmetic of the Marquardt lambda list.
//
// One iteration, as the engine drives it:
//
//     begin_upgrade_iteration(sys, NREAL);                 // zero, n := NREAL - 1
//     for each secondary run k that succeeded:             // SECITER iterations only
//         add_secondary_column(sys, ens, base, outputs, s_column);
//     upgrade_trials(sys, ens, set, count, tested, lambdas, take);
//                                 // every tested realization's trials, taken in order
//     apply_upgrades(sys, ens, set, count, finals, lambda, parameters, progress);
//                                                          // every final realization at once
// (upgrade_trials gives what these calls, made for each tested realization i,
// give; tests use them on their own:
//         assemble_upgrade_system(sys, ens, set, i);       // once per realization
//         for each lambda:
//             solve_upgrade_coefficients(sys, ens, set, i, lambda);
//             upgrade_parameter_change(sys, ens, i, delta); // trial = parameters(., i) + delta)
//
// Workers: the GRAM form's upgrade_trials and apply_upgrades spread the
// realizations over the workers the system was allocated for (each with its
// own scratch, engine/workers.h), and the final changes over fixed groups of
// columns. Every realization's arithmetic is the same whichever worker does
// it, and the groups do not depend on the number of workers, so the results
// are the same bytes for any number of workers. The calling thread alone
// calls back (take, progress), sets the message and decides what failed
// first, in realization order.
//
// Index conventions:
//  - Vectors are std::vector<double>/<int> indexed from 1: a vector of n
//    entries has size n + 1 and index 0 unused (as in the control data).
//    This holds for every vector argument, for r of UpgradeSystem and for s,
//    v, y and delta of UpgradeScratch; work is LAPACK's workspace, from 0.
//  - Matrices are flat std::vector<double> stored column by column; entry
//    (row r, column c), both from 1, of a matrix with leading dimension ld is
//    at [(c - 1) * ld + (r - 1)]. The ensemble matrices have the extents the
//    engine allocated them with: parameters, previous_parameters and the
//    diversity coordinates ld adjustable_count, simulated and observations
//    ld row_count; realization j is column j, live columns 1..nreal.
//
// Two forms compute the same coefficients:
//  - GRAM (the default): once per iteration, at the first assemble after
//    begin, the weighted ensemble outputs are centred by their row means and
//    G = AᵀA, H = Aᵀ(weighted residuals) and the secondary columns' products
//    are formed for each block of rows and added in the blocks' order; each realization's YᵀY and Yᵀr are then
//    formed from them in O(n²) and the full output-difference matrix is never
//    built. The parameter change is formed from previous_parameters directly
//    (Δ = Σ_c y(c) (p_j - p_i) + secondary part), once per solve; the later
//    change limits, each one common factor, scale it with the coefficients.
//    Per lambda, y = U (d ∘ (VT v)) takes two matrix-vector products.
//    The final upgrades (apply_upgrades) keep each realization's
//    coefficients as weights on the columns of previous_parameters and form
//    every change with one matrix product, so previous_parameters is read
//    once for all of them instead of once per realization.
//  - DIRECT: every realization builds S and Y in full and forms YᵀY with
//    DSYRK, as the upgrade is usually written. It is kept as the reference
//    for tests and the benchmark; both forms give the same Δ up to rounding.
// Because the GRAM form reads the ensemble once per iteration, the engine
// must not change simulated, observations, weight_squared, previous_phi,
// previous_parameters or the diversity coordinates between
// begin_upgrade_iteration and the last upgrade of the iteration (parameters
// may change: final upgrades write their own column).
//
// Failures: allocation, the decomposition, and two calls against the
// allocated sizes (a secondary column too many, diversity rows in a system
// allocated without them). Every routine that can fail returns int status
// (0 success, 1 failure with ctx().message set). A std::bad_alloc thrown
// by a task or by one of the caller's callbacks, on whichever thread, is
// the allocation failure; any other exception a callback throws reaches
// the caller once every worker has stopped, as it would with one worker.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace enk {

enum class UpgradeForm { GRAM, DIRECT };

// Settings of the upgrade, in the values the engine uses after start-up
// (the change limits already replaced by ENK_RELPARMAX and ENK_FACPARMAX).
// upgrade_settings_from_control_data() fills them from control_data().
struct UpgradeSettings {
    int NREALSEC = 0;
    int ASYMSEC = 0;                 // 1: secondary coefficients >= 0; -1: <= 0
    int IBOUNDOPT = 0;
    double EIGTHRESH = 5.0e-7;
    double SUPPARMAX = 10.0;
    double relative_change_limit = 10.0;
    double factor_change_limit = 10.0;
    double relative_change_floor_factor = 0.01;
    int REGDIVERSE = 0;              // 1: diversity rows are added to the system
    double REGDIVFRAC = 0.0;
};

// control_data().enk and .settings: NREALSEC, ASYMSEC, IBOUNDOPT, EIGTHRESH,
// SUPPARMAX, relative_change_limit, factor_change_limit,
// relative_change_floor_factor, REGDIVERSE, REGDIVFRAC.
UpgradeSettings upgrade_settings_from_control_data();

// Read-only views of the engine's arrays that the upgrade reads. Every
// pointer must be set (diversity_coordinates and inverse_bound_range only
// when REGDIVERSE is 1). The per-parameter vectors are the control data's,
// indexed by parameter number 1..parameter_count.
struct UpgradeEnsemble {
    int adjustable_count = 0;
    int row_count = 0;                                          // observations + prior rows
    const std::vector<double>* parameters = nullptr;            // A x N: base of the step and the limits
    const std::vector<double>* previous_parameters = nullptr;   // A x N: source of S
    const std::vector<double>* simulated = nullptr;             // R x N
    const std::vector<double>* observations = nullptr;          // R x N
    const std::vector<double>* weight_squared = nullptr;        // [1..R]
    const std::vector<double>* previous_phi = nullptr;          // [1..N], this iteration's phi
    const std::vector<int>* adjustable_to_parameter = nullptr;  // [1..A]
    const std::vector<int>* transform = nullptr;                // [1..P]
    const std::vector<double>* initial_value = nullptr;         // [1..P]
    const std::vector<double>* lower_bound = nullptr;           // [1..P]
    const std::vector<double>* upper_bound = nullptr;           // [1..P]
    // REGDIVERSE 1: the coordinates x in which diversity distances are
    // measured (A x N, ld A): previous_parameters, or with IBOUNDOPT 3 the
    // log10 of the natural value for a log-transformed parameter and the
    // natural value otherwise (the engine back-transforms them).
    const std::vector<double>* diversity_coordinates = nullptr;
    const std::vector<double>* inverse_bound_range = nullptr;   // [1..A]
    double diversity_target = 0.0;  // mean distance of the initial ensemble
};

// One worker's arrays for one realization's system at a time, all in one
// allocation with each array starting on a 64-byte boundary, so that every
// worker's arrays lie alike and a realization's arithmetic does not depend on
// which worker does it. Square matrices have leading dimension capacity.
struct UpgradeScratch {
    double* C = nullptr;      // YᵀY, overwritten by DGESVD (DIRECT: then U·B)
    double* s = nullptr;      // singular values [1..capacity], largest first
    double* U = nullptr;      // left singular vectors
    double* VT = nullptr;     // transposed right singular vectors
    double* B = nullptr;      // diag(d)·VT (DIRECT form only, else null)
    double* v = nullptr;      // Yᵀr [1..capacity]
    double* y = nullptr;      // coefficients [1..capacity] (super_parameter_changes)
    double* work = nullptr;   // DGESVD workspace [0..lwork-1], then the factors d and scratch
    double* delta = nullptr;  // parameter change [1..A] of the last solve (GRAM form)
    std::size_t bytes = 0;    // the allocation's size
    struct Free {
        void operator()(double* p) const;
    };
    std::unique_ptr<double[], Free> storage;
};

// The upgrade matrices of one iteration. Square matrices have leading
// dimension capacity (= upgrade_column_count); n x n of them is in use.
struct UpgradeSystem {
    UpgradeForm form = UpgradeForm::GRAM;
    int capacity = 0;          // upgrade_column_count: NREAL at start - 1 + NREALSEC
    int nreal_initial = 0;     // NREAL at start: ensemble column capacity
    int nrealsec = 0;          // secondary column capacity
    int row_count = 0;
    int adjustable_count = 0;
    int regdiverse = 0;
    int nreal = 0;             // the iteration's NREAL (begin_upgrade_iteration)
    int n = 0;                 // columns in use: nreal - 1 + secondary columns added
    int secondary_count = 0;   // secondary columns added this iteration
    int K = 0;                 // rows of Y in use: row_count, + n with REGDIVERSE 1
    int lwork = 0;             // length of work handed to DGESVD

    // DIRECT form: S (A x capacity) and Y (row_count [+ capacity] x capacity,
    // ld y_ld). GRAM form: S holds only the secondary columns (A x nrealsec)
    // and Y only their weighted output differences (row_count x nrealsec).
    std::vector<double> S;
    std::vector<double> Y;
    int y_ld = 0;
    std::vector<double> r;     // weighted residual [1..K] (DIRECT form)

    // GRAM form, once per iteration, with M = [A Z] (A the weighted centred
    // outputs of the live realizations, Z the secondary columns) and E the
    // weighted residuals of the live realizations: G = MᵀM (both triangles,
    // order and leading dimension nreal_initial + nrealsec) and H = MᵀE
    // (same leading dimension, nreal_initial columns); each worker's
    // row-block buffers; the row blocks' own G and H (same layout) waiting to
    // be added, a few blocks at a time; whether G and H are current.
    std::vector<double> G, H;
    std::vector<double> block, residual_block, partial;
    bool products_ready = false;

    // The arrays of one realization's system, one set per worker: scratch[0]
    // serves the calls for one realization (assemble_upgrade_system,
    // solve_upgrade_coefficients, upgrade_parameter_change) and every
    // DIRECT-form upgrade; the GRAM form's upgrade_trials and apply_upgrades
    // spread the realizations over scratch.size() workers.
    std::vector<UpgradeScratch> scratch;

    // GRAM form, apply_upgrades: column k for the k-th realization of the
    // batch. batch_weights (ld nreal_initial): the coefficients placed at
    // the companions' rows and minus their sum at the realization's own, so
    // that previous_parameters x column is its ensemble part of Δ;
    // batch_secondary (ld nrealsec): the secondary coefficients;
    // batch_delta (ld adjustable_count): the changes; bound_low, bound_high
    // [1..A]: the bounds in internal space (log10 for a log-transformed
    // parameter), for the bound limit.
    std::vector<double> batch_weights, batch_secondary, batch_delta, bound_low, bound_high;
};

// Sizes every array of sys for a run: upgrade_column_count = nreal_initial
// - 1 + nrealsec (nreal_initial - 1 when nrealsec is 0). The DGESVD
// workspace is the largest of LAPACK's workspace query for a square matrix
// of that order, 8 x upgrade_column_count and 3 x upgrade_column_count +
// nreal_initial + 4 (the scratch of a realization's system). workers: the scratch sets (at least 1; no more than
// nreal_initial are made, a worker more having nothing to do); the DIRECT
// form always gets one, as it upgrades one realization after the other.
// Status 1 with "Cannot allocate sufficient memory to continue execution."
// when memory runs out (sys is then released).
int allocate_upgrade_system(UpgradeSystem& sys, int nreal_initial, int nrealsec, int row_count,
                            int adjustable_count, int regdiverse, UpgradeForm form = UpgradeForm::GRAM,
                            int workers = 1);

// Frees every array (capacity too) and resets the sizes.
void release_upgrade_system(UpgradeSystem& sys);

// Starts an iteration's system, at the first tested realization: zeroes Y
// (whole array), forgets the secondary columns and the products of the last
// iteration, and sets n := nreal - 1 (nreal the current NREAL, at least 1).
void begin_upgrade_iteration(UpgradeSystem& sys, int nreal);

// Appends one secondary column, n := n + 1, for a secondary run that
// succeeded (the caller has tested the run's outputs for failure).
// outputs: the run's outputs with their prior-information rows [1..row_count];
// base: the base realization b of the secondary runs; s_column: the
// column's internal-space parameter differences [1..A] (the engine forms
// them: the secondary parameter value, or with IBOUNDOPT 3 the bounded
// back-and-forth transform about parameters(., b)).
// Y(row, n) = sqrt(weight_squared(row)) x (outputs(row) - simulated(row, b)).
// Must be called after begin_upgrade_iteration and before the iteration's
// first assemble. Status 1 when every secondary column is already in use.
int add_secondary_column(UpgradeSystem& sys, const UpgradeEnsemble& ens, int base,
                         const std::vector<double>& outputs, const std::vector<double>& s_column);
// The same with the base's outputs given ([1..row_count]): the engine
// passes the outputs of the very parameter vector its secondary runs were
// built from, which abandonment or rejection may since have moved or
// replaced in simulated.
int add_secondary_column(UpgradeSystem& sys, const UpgradeEnsemble& ens, const std::vector<double>& base_outputs,
                         const std::vector<double>& outputs, const std::vector<double>& s_column);

// assemble_upgrade_system builds realization i's system: Y and S over its
// companions (the other live realizations in increasing order, then the
// secondary columns), K, the weighted residual r, C = YᵀY, v = Yᵀr and the
// singular value decomposition of C.
//   sys  (input/output) allocated, begun for the iteration. On exit: K; in
//        scratch[0] s (1..n), U and VT (n x n, ld capacity), v (1..n), C
//        overwritten by DGESVD. DIRECT also S (A x n), Y (K x n, ld y_ld) and
//        r (1..K).
//   ens  (input) the ensemble; live columns 1..sys.nreal.
//   set  (input) REGDIVERSE 1 adds the diversity rows: for companion column
//        c, d_c = the distance from i in the diversity coordinates scaled by
//        inverse_bound_range, Y(row_count + c, c) = -d_c and r(row_count + c)
//        = T - d_c, both times sqrt(REGDIVFRAC / (R / phi_i)), R = Σ(T - d_c)²,
//        phi_i = previous_phi(i); the scale is 0 when R or phi_i is 0.
//   i    (input) the realization, 1..nreal.
// Returns 0; 1 with "SVD failure in obtaining inverse for YtY matrix." when
// DGESVD reports INFO != 0; 1 as well when set asks for REGDIVERSE 1 and sys
// was allocated without it.
int assemble_upgrade_system(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set,
                            int i);

// solve_upgrade_coefficients forms realization i's coefficients for one
// lambda from the last assembled system (same i):
//   d(k) = 1 / (lambda + s(k)), k = 1..n; d(k) > d(1) / EIGTHRESH becomes 0;
//   y = U diag(d) VT v (DIRECT: B := diag(d) VT, C := U B, y := C v);
//   with NREALSEC >= 1 the ASYMSEC clamp of y(nreal..n) (1: >= 0, -1: <= 0);
//   then limit_super_param_change; limit_rel_fac_param_change unless
//   IBOUNDOPT is 3; reduce_param_change when IBOUNDOPT is 2.
//   sys    (input/output) on exit, in scratch[0], y(1..n); work holds d;
//          DIRECT: B and C overwritten; GRAM: delta(1..A) the parameter change.
//   ens, set, i (input) as for assemble_upgrade_system; parameters(., i)
//          is the base the limits measure changes from.
//   lambda (input) the Marquardt lambda, >= 0.
// Cannot fail.
void solve_upgrade_coefficients(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set,
                                int i, double lambda);

// upgrade_parameter_change: delta(a) = Σ_c S(a, c) y(c), a = 1..A,
// realization i's internal-space parameter change for the last solve (same
// i); the trial is parameters(a, i) + delta(a).
//   delta (output) at least A + 1 entries; 1..A written.
void upgrade_parameter_change(const UpgradeSystem& sys, const UpgradeEnsemble& ens, int i,
                              std::vector<double>& delta);

// upgrade_trials makes the trials of the tested realizations: for each of
// them, its system (assemble_upgrade_system) and, for each lambda, its
// change (solve_upgrade_coefficients, upgrade_parameter_change), the same
// bytes as those calls give.
//   sys          (input/output) allocated, begun for the iteration, its
//                secondary columns added; the products are formed (once per
//                iteration) and the systems left in its scratch sets.
//   ens, set     (input) as for assemble_upgrade_system; parameters is read
//                only.
//   count        (input) the number of tested realizations, 0..nreal.
//   realizations (input) [1..count] the tested realizations, each 1..nreal.
//   lambda_count (input) the lambdas, at least 1.
//   lambdas      (input) [1..lambda_count].
//   take         (input) called on the calling thread for t = 1, 2, ...,
//                count in order with realizations[t]'s changes: changes +
//                (l - 1) x A holds the change [0..A-1] for lambdas[l]. The
//                memory is reused after take returns. take returns 0 to go
//                on, else 1 with its message set.
// Returns 0; 1 with "SVD failure in obtaining inverse for YtY matrix." when
// a decomposition fails (take was called for the realizations before it and
// not after); 1 when take returns 1; 1 with "Cannot allocate sufficient
// memory to continue execution."; 1 with an internal-error message as for
// apply_upgrades.
int upgrade_trials(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int count,
                   const std::vector<int>& realizations, int lambda_count, const std::vector<double>& lambdas,
                   const std::function<int(int t, const double* changes)>& take);

// apply_upgrades upgrades several realizations with one lambda, in place:
// for each, in the order given, the system (assemble_upgrade_system), the
// coefficients and limits (solve_upgrade_coefficients) and parameters(., j)
// += Δ, with the same result as those calls made one realization after the
// other, up to rounding. Every Δ comes from previous_parameters and the
// secondary columns; the limits measure it from the realization's own
// column of parameters, which is the only one its upgrade writes.
// The GRAM form solves every system first, then forms the changes a group
// of columns at a time, each group with one matrix product, and applies the
// limits that need Δ (relative/factor, bounds: each one common factor of the
// whole step) to each column; the DIRECT form upgrades one realization
// after the other.
//   sys          (input/output) allocated, begun for the iteration, its
//                secondary columns added; the systems are left in its
//                scratch sets.
//   ens, set     (input) as for assemble_upgrade_system; ens.parameters
//                must point to parameters.
//   count        (input) the number of realizations, 0..nreal.
//   realizations (input) [1..count] distinct realizations, each 1..nreal.
//   lambda       (input) the Marquardt lambda, >= 0.
//   parameters   (input/output) A x NREAL, ld A: column j += Δ_j for each
//                realization j upgraded.
//   progress     (input) when set, called on the calling thread with done =
//                0, 1, ..., count - 1, once the first done systems are
//                solved (done = 0 before any), and never after a failure.
// Returns 0; 1 with "SVD failure in obtaining inverse for YtY matrix." when
// a decomposition fails: the realizations before it are upgraded, that one
// and those after it are not. 1 as well with an internal-error message when
// count exceeds nreal, or for REGDIVERSE 1 in a system allocated without it
// (nothing upgraded).
int apply_upgrades(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int count,
                   const std::vector<int>& realizations, double lambda, std::vector<double>& parameters,
                   const std::function<void(int)>& progress);

// ---- Change limits ----------------------------------------------------------
// Each scales coefficients of y in place by one common factor and forms the
// change Δ(a) = Σ_c S(a, c) y(c) from y as it finds it. Arguments:
//   n                  (input) coefficients in use.
//   adjustable_count   (input) A.
//   i                  (input) the realization upgraded: column of parameters.
//   S                  (input) A x n, ld A.
//   parameters         (input) A x NREAL, ld A, internal space (log10 for a
//                      log-transformed parameter).
//   adjustable_to_parameter (input) [1..A] parameter number of each.
//   transform, initial_value, lower_bound, upper_bound (input) [1..P], by
//                      parameter number; transform 1 is log-transformed.
//   y                  (input/output) [1..n] the coefficients.

// Caps the ensemble coefficients: M = max |y(k)|, k = 1..nreal-1 (0 when
// nreal <= 1); when M > supparmax, y(k) *= supparmax / M for those k. The
// secondary coefficients y(nreal..n) are neither examined nor scaled.
void limit_super_param_change(int nreal, double supparmax, std::vector<double>& y);

// Relative and factor change limits. For each parameter, h = |(p + Δ) - p|
// with p = parameters(a, i). L = the largest h of a log-transformed
// parameter; R = the largest h / D of any other, D = max(|p|, |initial_value
// x floor|), or when that is 0 min(|lower|, |upper|) x floor (0 / 0 counts
// as no change, h / 0 as infinite). ratio = max(L / log10(factor_change_limit),
// R / relative_change_limit); y(1..n) /= ratio when ratio > 1.
// relative_change_limit > 0 and factor_change_limit > 1.
void limit_rel_fac_param_change(int n, int adjustable_count, int i, double relative_change_limit,
                                double factor_change_limit, double relative_change_floor_factor,
                                const std::vector<double>& S, const std::vector<double>& parameters,
                                const std::vector<int>& adjustable_to_parameter,
                                const std::vector<int>& transform, const std::vector<double>& initial_value,
                                const std::vector<double>& lower_bound, const std::vector<double>& upper_bound,
                                std::vector<double>& y);

// Keeps the step inside the bounds (log10 of them for a log-transformed
// parameter): f = the smallest |(bound - p) / Δ| over the parameters with
// Δ != 0 whose p + Δ lies beyond a bound (1.0E300 when none); y(1..n) *= f
// when f < 1. A parameter already outside and moving further out shortens
// the step; none is moved back.
void reduce_param_change(int n, int adjustable_count, int i, const std::vector<double>& S,
                         const std::vector<double>& parameters, const std::vector<int>& adjustable_to_parameter,
                         const std::vector<int>& transform, const std::vector<double>& lower_bound,
                         const std::vector<double>& upper_bound, std::vector<double>& y);

// ---- Lambda arithmetic -------------------------------------------------------

// The first lambda of a run from the iteration's average phi: 1 when it is
// 0, else max(1, 10^floor(log10(phi_average / 6.2f))), the divisor being
// 6.2 rounded to float32.
double first_lambda(double phi_average);

// lambdas[1..count]: lambda, lambda/fac, lambda*fac, lambda/fac², ... with
// fac = b^(1 / (count * 0.3f)) limited to [4, 1000], b = lambda or
// 1/lambda (whichever is at least 1); then each entry below 0.001, in list
// order, takes the list's largest entry divided by fac once more.
// lambda must be above 0; count at least 1; lambdas must already hold at
// least count + 1 entries.
void make_lambda_list(int count, double lambda, std::vector<double>& lambdas);

// The lambda for the remaining upgrades: the weighted geometric mean of the
// tested realizations' best lambdas, over those whose best_phi is below
// 9.9E299, weight min(10, phi_before / best_phi) (0 when phi_before is 0,
// 10 when only best_phi is 0). current_lambda is returned unchanged when
// nobody takes part or every weight is 0.
// phi_before, best_phi, best_lambda: [1..count].
double choose_lambda(double current_lambda, int count, const std::vector<double>& phi_before,
                     const std::vector<double>& best_phi, const std::vector<double>& best_lambda);

}  // namespace enk
