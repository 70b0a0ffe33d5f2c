// The ensemble-space upgrade: the system of one realization in two forms
// (the Gram-matrix form the engine uses, and the direct form kept as the
// reference), its solution for one lambda, the change limits and the lambda
// arithmetic.
#include "engine/upgrade.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "controlfile/control_data.h"
#include "engine/blas_lapack.h"
#include "engine/workers.h"
#include "foundation/context.h"

namespace enk {

namespace {

constexpr const char* NO_MEMORY = "Cannot allocate sufficient memory to continue execution.";
constexpr const char* SVD_FAILED = "SVD failure in obtaining inverse for YtY matrix.";

// Rows of the ensemble handled at once when the Gram products are formed:
// large enough for efficient level-3 calls, small enough that every
// worker's block buffers stay a few MB (about 2.4 MB at 300 realizations).
constexpr int ROW_BLOCK = 512;

// Rows per block: no more than the problem has.
inline int block_rows(const UpgradeSystem& sys) { return std::max(1, std::min(ROW_BLOCK, sys.row_count)); }

// The realization that occupies ensemble column c (1..nreal-1) of
// realization i's system: the other realizations in increasing order.
inline int companion(int c, int i) { return c < i ? c : c + 1; }

inline std::size_t at(int row, int col, std::size_t ld) {
    return static_cast<std::size_t>(col - 1) * ld + static_cast<std::size_t>(row - 1);
}

// Δ(a) of one parameter: Σ_c S(a, c) y(c).
double delta_of(int a, int n, int adjustable_count, const std::vector<double>& S, const double* y) {
    double sum = 0.0;
    for (int c = 1; c <= n; ++c) sum += S[at(a, c, adjustable_count)] * y[c];
    return sum;
}

// The common ratio of the relative and factor change limits for the change
// delta_at(a) of each parameter (see limit_rel_fac_param_change).
template <class DeltaOf>
double rel_fac_ratio(int adjustable_count, int i, double relative_change_limit, double factor_change_limit,
                     double relative_change_floor_factor, const std::vector<double>& parameters,
                     const std::vector<int>& adjustable_to_parameter, const std::vector<int>& transform,
                     const std::vector<double>& initial_value, const std::vector<double>& lower_bound,
                     const std::vector<double>& upper_bound, DeltaOf delta_at) {
    double largest_log = 0.0;
    double largest_relative = 0.0;
    for (int a = 1; a <= adjustable_count; ++a) {
        const int k = adjustable_to_parameter[a];
        const double p = parameters[at(a, i, adjustable_count)];
        // The change as the step will make it: new value less old value.
        const double h = std::fabs((p + delta_at(a)) - p);
        if (transform[k] == TRANSFORM_LOG) {
            if (h > largest_log) largest_log = h;
            continue;
        }
        double denominator = std::max(std::fabs(p), std::fabs(initial_value[k] * relative_change_floor_factor));
        if (denominator == 0.0)
            denominator = std::min(std::fabs(lower_bound[k]), std::fabs(upper_bound[k])) * relative_change_floor_factor;
        // 0 / 0 (no change against a zero measure) is no violation; any other
        // change against a zero measure is infinite and stops the step.
        const double relative = h / denominator;
        if (relative > largest_relative) largest_relative = relative;
    }
    return std::max(largest_log / std::log10(factor_change_limit), largest_relative / relative_change_limit);
}

// A parameter's bounds in internal space: log10 of them for a
// log-transformed parameter.
inline void internal_bounds(int a, const std::vector<int>& adjustable_to_parameter, const std::vector<int>& transform,
                            const std::vector<double>& lower_bound, const std::vector<double>& upper_bound,
                            double& lower, double& upper) {
    const int k = adjustable_to_parameter[a];
    lower = lower_bound[k];
    upper = upper_bound[k];
    if (transform[k] == TRANSFORM_LOG) {
        lower = std::log10(lower);
        upper = std::log10(upper);
    }
}

// The largest fraction of the step that keeps every parameter that crosses
// a bound on that bound (1.0E300 when none crosses). bounds_of(a, lower,
// upper) gives parameter a's bounds in internal space.
template <class BoundsOf, class DeltaOf>
double bound_fraction(int adjustable_count, int i, const std::vector<double>& parameters, BoundsOf bounds_of,
                      DeltaOf delta_at) {
    double f = 1.0e300;
    for (int a = 1; a <= adjustable_count; ++a) {
        const double delta = delta_at(a);
        if (delta == 0.0) continue;
        const double p = parameters[at(a, i, adjustable_count)];
        double lower = 0.0;
        double upper = 0.0;
        bounds_of(a, lower, upper);
        if (p + delta > upper)
            f = std::min(f, std::fabs((upper - p) / delta));
        else if (p + delta < lower)
            f = std::min(f, std::fabs((lower - p) / delta));
    }
    return f;
}

// The limits that need the change, on a change already formed: delta[a - 1]
// is Δ(a) of realization i. The relative/factor limit (unless IBOUNDOPT is
// 3), then the bound limit (IBOUNDOPT 2), each one common factor applied to
// delta and, when y is given, to y(1..n) alike, so that Δ stays S y.
template <class BoundsOf>
void limit_formed_change(const UpgradeEnsemble& ens, const UpgradeSettings& set, int i, double* delta, double* y,
                         int n, BoundsOf bounds_of) {
    const int A = ens.adjustable_count;
    auto delta_at = [delta](int a) { return delta[a - 1]; };
    if (set.IBOUNDOPT != 3) {
        const double ratio =
            rel_fac_ratio(A, i, set.relative_change_limit, set.factor_change_limit, set.relative_change_floor_factor,
                          *ens.parameters, *ens.adjustable_to_parameter, *ens.transform, *ens.initial_value,
                          *ens.lower_bound, *ens.upper_bound, delta_at);
        if (ratio > 1.0) {
            if (y != nullptr)
                for (int k = 1; k <= n; ++k) y[k] /= ratio;
            for (int a = 0; a < A; ++a) delta[a] /= ratio;
        }
    }
    if (set.IBOUNDOPT == 2) {
        const double f = bound_fraction(A, i, *ens.parameters, bounds_of, delta_at);
        if (f < 1.0) {
            if (y != nullptr)
                for (int k = 1; k <= n; ++k) y[k] *= f;
            for (int a = 0; a < A; ++a) delta[a] *= f;
        }
    }
}

// Singular value decomposition of the n x n block of sc.C (overwritten)
// into s, U and VT. Status 1 when LAPACK reports a failure; the caller, on
// the main thread, sets the message.
int decompose(const UpgradeSystem& sys, UpgradeScratch& sc) {
    if (sys.n == 0) return 0;
    const int n = sys.n;
    const int ld = sys.capacity;
    int info = 0;
    dgesvd_("A", "A", &n, &n, sc.C, &ld, &sc.s[1], sc.U, &ld, sc.VT, &ld, sc.work, &sys.lwork, &info, 1, 1);
    return info != 0 ? 1 : 0;
}

// REGDIVERSE 1: the diversity entries of realization i's system. For each
// ensemble column c, ydiv[c] = Y(row_count + c, c) and rdiv[c] =
// r(row_count + c), both already scaled.
void diversity_rows(const UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int i,
                    double* ydiv, double* rdiv) {
    const int A = ens.adjustable_count;
    const std::vector<double>& x = *ens.diversity_coordinates;
    const std::vector<double>& ibr = *ens.inverse_bound_range;
    const double T = ens.diversity_target;
    double spread = 0.0;
    for (int c = 1; c <= sys.nreal - 1; ++c) {
        const int j = companion(c, i);
        double sum = 0.0;
        for (int a = 1; a <= A; ++a) {
            const double t = (x[at(a, j, A)] - x[at(a, i, A)]) * ibr[a];
            sum += t * t;
        }
        const double d = std::sqrt(sum);
        ydiv[c] = -d;
        rdiv[c] = T - d;
        spread += (T - d) * (T - d);
    }
    // Scaled so that the rows add REGDIVFRAC x phi to the sum of squares.
    // With every companion exactly at the target (spread 0), or a phi of 0,
    // there is nothing to scale to: the rows vanish.
    const double phi = (*ens.previous_phi)[i];
    double scale = 0.0;
    if (spread > 0.0 && phi > 0.0) scale = std::sqrt(set.REGDIVFRAC / (spread / phi));
    for (int c = 1; c <= sys.nreal - 1; ++c) {
        ydiv[c] *= scale;
        rdiv[c] *= scale;
    }
}

// ---- Direct form --------------------------------------------------------------

int assemble_direct(UpgradeSystem& sys, UpgradeScratch& sc, const UpgradeEnsemble& ens, const UpgradeSettings& set,
                    int i) {
    const int R = sys.row_count;
    const int A = sys.adjustable_count;
    const int nens = sys.nreal - 1;
    const std::size_t ldy = static_cast<std::size_t>(sys.y_ld);
    const std::vector<double>& sim = *ens.simulated;
    const std::vector<double>& obs = *ens.observations;
    const std::vector<double>& ws = *ens.weight_squared;
    const std::vector<double>& prev = *ens.previous_parameters;
    const bool diverse = set.REGDIVERSE == 1;

    if (diverse) {
        // r's diversity part first: the residual rows are written below.
        double* ydiv = sc.work;
        double* rdiv = sc.work + sys.capacity + 1;
        diversity_rows(sys, ens, set, i, ydiv, rdiv);
        for (int c = 1; c <= nens; ++c) {
            sys.Y[at(R + c, c, ldy)] = ydiv[c];
            sys.r[R + c] = rdiv[c];
        }
        for (int row = R + nens + 1; row <= sys.K; ++row) sys.r[row] = 0.0;
    }
    for (int c = 1; c <= nens; ++c) {
        const int j = companion(c, i);
        for (int row = 1; row <= R; ++row)
            sys.Y[at(row, c, ldy)] = std::sqrt(ws[row]) * (sim[at(row, j, R)] - sim[at(row, i, R)]);
        for (int a = 1; a <= A; ++a) sys.S[at(a, c, A)] = prev[at(a, j, A)] - prev[at(a, i, A)];
    }
    for (int row = 1; row <= R; ++row) sys.r[row] = std::sqrt(ws[row]) * (obs[at(row, i, R)] - sim[at(row, i, R)]);

    std::fill(sc.C, sc.C + static_cast<std::size_t>(sys.capacity) * sys.capacity, 0.0);
    const int n = sys.n;
    const int K = sys.K;
    const int ldy_i = sys.y_ld;
    const int ldc = sys.capacity;
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    if (n > 0) {
        dsyrk_("U", "T", &n, &K, &one, sys.Y.data(), &ldy_i, &one, sc.C, &ldc, 1, 1);
        for (int c = 1; c <= n; ++c)
            for (int d = c + 1; d <= n; ++d) sc.C[at(d, c, ldc)] = sc.C[at(c, d, ldc)];
        dgemv_("T", &K, &n, &one, sys.Y.data(), &ldy_i, &sys.r[1], &inc, &zero, &sc.v[1], &inc, 1);
    }
    return decompose(sys, sc);
}

// ---- Gram form ------------------------------------------------------------------

// The blocks of rows whose products are formed on their own and then added
// in order: with twice the workers' blocks under way, the workers go on while
// the main thread adds.
inline int product_slots(const UpgradeSystem& sys, int workers) {
    const int blocks = (std::max(1, sys.row_count) + block_rows(sys) - 1) / block_rows(sys);
    return std::max(1, std::min(2 * workers, blocks));
}

// G = MᵀM and H = MᵀE over every row, M = [A Z]: each block of rows' own
// products, made by a worker in its own buffers, are added to G and H in
// the order of the blocks. The blocks and that order do not depend on the
// number of workers, so neither do the bytes of G and H.
void form_products(UpgradeSystem& sys, const UpgradeEnsemble& ens) {
    const int R = sys.row_count;
    const int N = sys.nreal;
    const int ns = sys.secondary_count;
    const int m = N + ns;
    const int ldg = sys.nreal_initial + sys.nrealsec;
    const std::size_t ldg_z = static_cast<std::size_t>(ldg);
    const std::vector<double>& sim = *ens.simulated;
    const std::vector<double>& obs = *ens.observations;
    const std::vector<double>& ws = *ens.weight_squared;
    std::fill(sys.G.begin(), sys.G.end(), 0.0);
    std::fill(sys.H.begin(), sys.H.end(), 0.0);
    const int rows = block_rows(sys);
    const int blocks = (R + rows - 1) / rows;
    const int workers = static_cast<int>(sys.scratch.size());
    const int slots = product_slots(sys, workers);
    const std::size_t block_size = static_cast<std::size_t>(rows) * (ldg_z + 2);
    const std::size_t residual_size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(sys.nreal_initial);
    const std::size_t slot_size = ldg_z * ldg_z + ldg_z * static_cast<std::size_t>(sys.nreal_initial);
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    // N ones at the start of each worker's work vector, free until a system
    // is assembled.
    for (UpgradeScratch& sc : sys.scratch) std::fill(sc.work, sc.work + N, 1.0);
    auto block_products = [&](int k, int w) {
        const int first = (k - 1) * rows + 1;
        const int nb = std::min(rows, R - first + 1);
        // The worker's block buffer; its last two columns hold each row's
        // weight root and ensemble mean.
        double* M = sys.block.data() + static_cast<std::size_t>(w) * block_size;
        double* root = M + static_cast<std::size_t>(rows) * ldg_z;
        double* mean = root + rows;
        double* E = sys.residual_block.data() + static_cast<std::size_t>(w) * residual_size;
        const double* ones = sys.scratch[static_cast<std::size_t>(w)].work;
        // The row sums as one matrix-vector product: the block's outputs are
        // read from memory once here and from cache below.
        dgemv_("N", &nb, &N, &one, &sim[at(first, 1, R)], &R, ones, &inc, &zero, mean, &inc, 1);
        for (int b = 0; b < nb; ++b) {
            root[b] = std::sqrt(ws[first + b]);
            mean[b] /= N;
        }
        // Centring changes no difference between realizations but keeps the
        // Gram entries of the order of the differences, so that forming
        // differences of them loses little.
        for (int j = 1; j <= N; ++j) {
            double* col = M + static_cast<std::size_t>(j - 1) * nb;
            double* ecol = E + static_cast<std::size_t>(j - 1) * nb;
            for (int b = 0; b < nb; ++b) {
                const double s = sim[at(first + b, j, R)];
                col[b] = root[b] * (s - mean[b]);
                ecol[b] = root[b] * (obs[at(first + b, j, R)] - s);
            }
        }
        for (int q = 1; q <= ns; ++q) {
            double* col = M + static_cast<std::size_t>(N + q - 1) * nb;
            for (int b = 0; b < nb; ++b) col[b] = sys.Y[at(first + b, q, R)];
        }
        double* Gk = sys.partial.data() + static_cast<std::size_t>((k - 1) % slots) * slot_size;
        double* Hk = Gk + ldg_z * ldg_z;
        dsyrk_("U", "T", &m, &nb, &one, M, &nb, &zero, Gk, &ldg, 1, 1);
        dgemm_("T", "N", &m, &N, &nb, &one, M, &nb, E, &nb, &zero, Hk, &ldg, 1, 1);
        return 0;
    };
    auto add_in_order = [&](int k, int) {
        const double* Gk = sys.partial.data() + static_cast<std::size_t>((k - 1) % slots) * slot_size;
        const double* Hk = Gk + ldg_z * ldg_z;
        for (int c = 1; c <= m; ++c)
            for (int d = 1; d <= c; ++d) sys.G[at(d, c, ldg_z)] += Gk[at(d, c, ldg_z)];
        for (int c = 1; c <= N; ++c)
            for (int d = 1; d <= m; ++d) sys.H[at(d, c, ldg_z)] += Hk[at(d, c, ldg_z)];
        return 0;
    };
    run_in_order(blocks, workers, slots, block_products, add_in_order);
    for (int c = 1; c <= m; ++c)
        for (int d = c + 1; d <= m; ++d) sys.G[at(d, c, ldg)] = sys.G[at(c, d, ldg)];
    sys.products_ready = true;
}

// Realization i's system from the products, which must be ready, into sc.
int assemble_gram(const UpgradeSystem& sys, UpgradeScratch& sc, const UpgradeEnsemble& ens,
                  const UpgradeSettings& set, int i) {
    const int N = sys.nreal;
    const int nens = N - 1;
    const int ns = sys.secondary_count;
    const std::size_t ldg = static_cast<std::size_t>(sys.nreal_initial + sys.nrealsec);
    const std::size_t ldc = static_cast<std::size_t>(sys.capacity);
    const std::vector<double>& G = sys.G;
    const std::vector<double>& H = sys.H;

    // Only the n x n block of C is read by the decomposition; every entry of
    // it is written here. With u(j) = G(j, i) - G(i, i) / 2 for each live j,
    // (a_j - a_i)ᵀ(a_k - a_i) = G(j, k) - (u(j) + u(k)): both triangles
    // come from the same sum, so C is exactly symmetric without a copy pass.
    double* u = sc.work + 2 * static_cast<std::size_t>(sys.capacity) + 2;
    const double* gi = &G[at(1, i, ldg)];
    const double half = 0.5 * gi[i - 1];
    for (int j = 0; j < N; ++j) u[j] = gi[j] - half;
    for (int d = 1; d <= nens; ++d) {
        const int k = companion(d, i);
        const double* gk = &G[at(1, k, ldg)];
        const double uk = u[k - 1];
        double* out = &sc.C[at(1, d, ldc)];
        // Companions 1..i-1 in rows 1..i-1, i+1..N in rows i..N-1.
        for (int c = 0; c < i - 1; ++c) out[c] = gk[c] - (u[c] + uk);
        for (int c = i - 1; c < nens; ++c) out[c] = gk[c + 1] - (u[c + 1] + uk);
    }
    for (int q = 1; q <= ns; ++q) {
        const int d = nens + q;
        const double* gq = &G[at(1, N + q, ldg)];
        const double giq = gq[i - 1];
        for (int c = 1; c <= nens; ++c) {
            const double value = gq[companion(c, i) - 1] - giq;
            sc.C[at(c, d, ldc)] = value;
            sc.C[at(d, c, ldc)] = value;
        }
        for (int p = 1; p <= ns; ++p) sc.C[at(nens + p, d, ldc)] = gq[N + p - 1];
    }
    // (a_j - a_i)ᵀ e_i, and z_qᵀ e_i.
    const double hii = H[at(i, i, ldg)];
    for (int c = 1; c <= nens; ++c) sc.v[c] = H[at(companion(c, i), i, ldg)] - hii;
    for (int q = 1; q <= ns; ++q) sc.v[nens + q] = H[at(N + q, i, ldg)];
    if (set.REGDIVERSE == 1) {
        // Each diversity row touches one column: a diagonal term each.
        double* ydiv = sc.work;
        double* rdiv = sc.work + sys.capacity + 1;
        diversity_rows(sys, ens, set, i, ydiv, rdiv);
        for (int c = 1; c <= nens; ++c) {
            sc.C[at(c, c, ldc)] += ydiv[c] * ydiv[c];
            sc.v[c] += ydiv[c] * rdiv[c];
        }
    }
    return decompose(sys, sc);
}

// limit_super_param_change on y[1..nreal-1].
void cap_ensemble_coefficients(int nreal, double supparmax, double* y) {
    double largest = 0.0;
    for (int k = 1; k <= nreal - 1; ++k) largest = std::max(largest, std::fabs(y[k]));
    if (largest > supparmax) {
        const double factor = supparmax / largest;
        for (int k = 1; k <= nreal - 1; ++k) y[k] *= factor;
    }
}

// The coefficients of the last assembled system for one lambda (n >= 1):
// the factors d with truncation, y = U diag(d) VT v, the ASYMSEC clamp and
// the super-parameter cap, the steps that act on y alone.
void coefficients_for_lambda(const UpgradeSystem& sys, UpgradeScratch& sc, const UpgradeSettings& set,
                             double lambda) {
    const int n = sys.n;
    const int ld = sys.capacity;
    double* d = sc.work;  // d(k) at d[k - 1]
    for (int k = 1; k <= n; ++k) d[k - 1] = 1.0 / (lambda + sc.s[k]);
    // Directions whose damped singular value is too small against the
    // largest are dropped, not amplified.
    const double threshold = d[0] / set.EIGTHRESH;
    for (int k = 1; k <= n; ++k)
        if (d[k - 1] > threshold) d[k - 1] = 0.0;

    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    if (sys.form == UpgradeForm::DIRECT) {
        for (int j = 1; j <= n; ++j)
            for (int k = 1; k <= n; ++k) sc.B[at(k, j, ld)] = d[k - 1] * sc.VT[at(k, j, ld)];
        dgemm_("N", "N", &n, &n, &n, &one, sc.U, &ld, sc.B, &ld, &zero, sc.C, &ld, 1, 1);
        dgemv_("N", &n, &n, &one, sc.C, &ld, &sc.v[1], &inc, &zero, &sc.y[1], &inc, 1);
    } else {
        // The same y = U diag(d) VT v, taken right to left: two products of
        // order n² instead of an n³ one per lambda.
        double* t = sc.work + ld + 1;
        dgemv_("N", &n, &n, &one, sc.VT, &ld, &sc.v[1], &inc, &zero, t, &inc, 1);
        for (int k = 0; k < n; ++k) t[k] *= d[k];
        dgemv_("N", &n, &n, &one, sc.U, &ld, t, &inc, &zero, &sc.y[1], &inc, 1);
    }

    if (set.NREALSEC >= 1 && set.ASYMSEC != 0) {
        for (int k = sys.nreal; k <= n; ++k) {
            if (set.ASYMSEC == 1) sc.y[k] = std::max(0.0, sc.y[k]);
            if (set.ASYMSEC == -1) sc.y[k] = std::min(0.0, sc.y[k]);
        }
    }
    cap_ensemble_coefficients(sys.nreal, set.SUPPARMAX, sc.y);
}

// Δ = Σ_c y(c) (p_j(c) - p_i) + S_sec y_sec, from previous_parameters
// directly: one matrix-vector product over the live ensemble.
void gram_delta(const UpgradeSystem& sys, UpgradeScratch& sc, const UpgradeEnsemble& ens, int i) {
    const int A = sys.adjustable_count;
    const int N = sys.nreal;
    const int nens = N - 1;
    double* w = sc.work + 2 * static_cast<std::size_t>(sys.capacity) + 2;
    double total = 0.0;
    for (int c = 1; c <= nens; ++c) {
        w[companion(c, i) - 1] = sc.y[c];
        total += sc.y[c];
    }
    w[i - 1] = -total;
    const double one = 1.0;
    const double zero = 0.0;
    const int inc = 1;
    if (A == 0) return;
    dgemv_("N", &A, &N, &one, ens.previous_parameters->data(), &A, w, &inc, &zero, &sc.delta[1], &inc, 1);
    const int ns = sys.secondary_count;
    if (ns > 0) dgemv_("N", &A, &ns, &one, sys.S.data(), &A, &sc.y[N], &inc, &one, &sc.delta[1], &inc, 1);
}

}  // namespace

UpgradeSettings upgrade_settings_from_control_data() {
    const ControlData& cd = control_data();
    UpgradeSettings s;
    s.NREALSEC = cd.enk.NREALSEC;
    s.ASYMSEC = cd.enk.ASYMSEC;
    s.IBOUNDOPT = cd.enk.IBOUNDOPT;
    s.EIGTHRESH = cd.settings.EIGTHRESH;
    s.SUPPARMAX = cd.enk.SUPPARMAX;
    s.relative_change_limit = cd.settings.relative_change_limit;
    s.factor_change_limit = cd.settings.factor_change_limit;
    s.relative_change_floor_factor = cd.settings.relative_change_floor_factor;
    s.REGDIVERSE = cd.enk.REGDIVERSE;
    s.REGDIVFRAC = cd.enk.REGDIVFRAC;
    return s;
}

void UpgradeScratch::Free::operator()(double* p) const { std::free(p); }

int allocate_upgrade_system(UpgradeSystem& sys, int nreal_initial, int nrealsec, int row_count,
                            int adjustable_count, int regdiverse, UpgradeForm form, int workers) {
    release_upgrade_system(sys);
    sys.form = form;
    sys.nreal_initial = nreal_initial;
    sys.nrealsec = std::max(0, nrealsec);
    sys.row_count = row_count;
    sys.adjustable_count = adjustable_count;
    sys.regdiverse = regdiverse;
    sys.capacity = std::max(0, nreal_initial - 1 + sys.nrealsec);
    const std::size_t cap = static_cast<std::size_t>(sys.capacity);
    const std::size_t A = static_cast<std::size_t>(adjustable_count);
    const std::size_t R = static_cast<std::size_t>(row_count);
    const std::size_t ns = static_cast<std::size_t>(sys.nrealsec);
    const std::size_t N0 = static_cast<std::size_t>(nreal_initial);

    // LAPACK's own estimate for the largest system; the work vector also
    // serves as scratch for the diversity rows, the factors, the Gram
    // column of the realization and the combination weights, hence the
    // other terms.
    int lwork = 8 * sys.capacity;
    if (sys.capacity > 0) {
        const int order = sys.capacity;
        double dummy[1] = {0.0};
        double query[1] = {0.0};
        int info = 0;
        const int minus_one = -1;
        dgesvd_("A", "A", &order, &order, dummy, &order, dummy, dummy, &order, dummy, &order, query, &minus_one,
                &info, 1, 1);
        if (info == 0) lwork = std::max(lwork, static_cast<int>(query[0]));
    }
    // Every worker has one: its length does not grow with the observations.
    lwork = std::max(lwork, 3 * sys.capacity + nreal_initial + 4);
    sys.lwork = lwork;

    // One worker's arrays, each rounded up to whole 64-byte lines.
    const bool direct = form == UpgradeForm::DIRECT;
    auto lines = [](std::size_t doubles) { return (doubles + 7) / 8 * 8; };
    const std::size_t square = lines(cap * cap);
    const std::size_t vector = lines(cap + 1);
    const std::size_t doubles = 3 * square + (direct ? square : 0) + 3 * vector +
                                lines(static_cast<std::size_t>(lwork)) + lines(A + 1);
    const int sets = direct ? 1 : std::max(1, std::min(workers, std::max(1, nreal_initial)));
    try {
        if (direct) {
            sys.y_ld = row_count + (regdiverse == 1 ? sys.capacity : 0);
            sys.S.assign(A * cap, 0.0);
            sys.Y.assign(static_cast<std::size_t>(sys.y_ld) * cap, 0.0);
            sys.r.assign(static_cast<std::size_t>(sys.y_ld) + 1, 0.0);
        } else {
            sys.y_ld = row_count;
            sys.S.assign(A * ns, 0.0);
            sys.Y.assign(R * ns, 0.0);
            const std::size_t ldg = N0 + ns;
            sys.G.assign(ldg * ldg, 0.0);
            sys.H.assign(ldg * N0, 0.0);
            // Each worker's row-block buffers, and the blocks' own products
            // waiting to be added.
            const std::size_t rows = static_cast<std::size_t>(block_rows(sys));
            const std::size_t sets_z = static_cast<std::size_t>(sets);
            sys.block.assign(sets_z * rows * (ldg + 2), 0.0);
            sys.residual_block.assign(sets_z * rows * N0, 0.0);
            sys.partial.assign(static_cast<std::size_t>(product_slots(sys, sets)) * (ldg * ldg + ldg * N0), 0.0);
            sys.batch_weights.assign(N0 * N0, 0.0);
            sys.batch_secondary.assign(ns * N0, 0.0);
            sys.batch_delta.assign(A * N0, 0.0);
            sys.bound_low.assign(A + 1, 0.0);
            sys.bound_high.assign(A + 1, 0.0);
        }
        sys.scratch.resize(static_cast<std::size_t>(sets));
        for (UpgradeScratch& sc : sys.scratch) {
            void* memory = std::aligned_alloc(64, doubles * sizeof(double));
            if (memory == nullptr) throw std::bad_alloc();
            sc.storage.reset(static_cast<double*>(memory));
            sc.bytes = doubles * sizeof(double);
            double* p = sc.storage.get();
            std::fill(p, p + doubles, 0.0);
            auto take = [&p](std::size_t size) {
                double* q = p;
                p += size;
                return q;
            };
            sc.C = take(square);
            sc.U = take(square);
            sc.VT = take(square);
            sc.B = direct ? take(square) : nullptr;
            sc.s = take(vector);
            sc.v = take(vector);
            sc.y = take(vector);
            sc.work = take(lines(static_cast<std::size_t>(lwork)));
            sc.delta = take(lines(A + 1));
        }
    } catch (const std::bad_alloc&) {
        release_upgrade_system(sys);
        set_message(NO_MEMORY);
        return 1;
    }
    return 0;
}

void release_upgrade_system(UpgradeSystem& sys) { sys = UpgradeSystem{}; }

void begin_upgrade_iteration(UpgradeSystem& sys, int nreal) {
    std::fill(sys.Y.begin(), sys.Y.end(), 0.0);
    sys.nreal = nreal;
    sys.n = std::max(0, nreal - 1);
    sys.secondary_count = 0;
    sys.K = sys.row_count;
    sys.products_ready = false;
}

int add_secondary_column(UpgradeSystem& sys, const UpgradeEnsemble& ens, const std::vector<double>& base_outputs,
                         const std::vector<double>& outputs, const std::vector<double>& s_column) {
    if (sys.secondary_count >= sys.nrealsec || sys.n >= sys.capacity) {
        set_message("Internal error: no room for another secondary column in the upgrade system.");
        return 1;
    }
    const int R = sys.row_count;
    const int A = sys.adjustable_count;
    const std::vector<double>& ws = *ens.weight_squared;
    // The direct form keeps the column in place after the ensemble columns;
    // the Gram form keeps the secondary columns on their own.
    const int col = sys.form == UpgradeForm::DIRECT ? sys.n + 1 : sys.secondary_count + 1;
    for (int row = 1; row <= R; ++row)
        sys.Y[at(row, col, sys.y_ld)] = std::sqrt(ws[row]) * (outputs[row] - base_outputs[row]);
    for (int a = 1; a <= A; ++a) sys.S[at(a, col, A)] = s_column[a];
    sys.n += 1;
    sys.secondary_count += 1;
    sys.products_ready = false;
    return 0;
}

int add_secondary_column(UpgradeSystem& sys, const UpgradeEnsemble& ens, int base,
                         const std::vector<double>& outputs, const std::vector<double>& s_column) {
    const int R = sys.row_count;
    const std::vector<double>& sim = *ens.simulated;
    std::vector<double> base_outputs(static_cast<std::size_t>(R) + 1, 0.0);
    for (int row = 1; row <= R; ++row) base_outputs[row] = sim[at(row, base, R)];
    return add_secondary_column(sys, ens, base_outputs, outputs, s_column);
}

namespace {

// What every upgrade needs before a realization's system is built: the
// diversity rows' room, the rows in use and (GRAM form) the iteration's
// products. Status 1 with the message when the system lacks the room.
int prepare_systems(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set) {
    if (set.REGDIVERSE == 1 && sys.regdiverse != 1) {
        set_message("Internal error: the upgrade system was allocated without diversity rows.");
        return 1;
    }
    sys.K = set.REGDIVERSE == 1 ? sys.row_count + sys.n : sys.row_count;
    if (sys.form == UpgradeForm::GRAM && !sys.products_ready) form_products(sys, ens);
    return 0;
}

// Realization i's coefficients for one lambda from its system in sc, and
// the limits: the GRAM form forms Δ into sc.delta once and scales it with
// the coefficients; the DIRECT form applies the limits to y through S.
void solve_in(const UpgradeSystem& sys, UpgradeScratch& sc, const UpgradeEnsemble& ens, const UpgradeSettings& set,
              int i, double lambda) {
    const int n = sys.n;
    if (n == 0) return;
    coefficients_for_lambda(sys, sc, set, lambda);
    const int A = sys.adjustable_count;
    if (sys.form == UpgradeForm::DIRECT) {
        auto delta_at = [&](int a) { return delta_of(a, n, A, sys.S, sc.y); };
        if (set.IBOUNDOPT != 3) {
            const double ratio = rel_fac_ratio(A, i, set.relative_change_limit, set.factor_change_limit,
                                               set.relative_change_floor_factor, *ens.parameters,
                                               *ens.adjustable_to_parameter, *ens.transform, *ens.initial_value,
                                               *ens.lower_bound, *ens.upper_bound, delta_at);
            if (ratio > 1.0)
                for (int k = 1; k <= n; ++k) sc.y[k] /= ratio;
        }
        if (set.IBOUNDOPT == 2) {
            const double f = bound_fraction(
                A, i, *ens.parameters,
                [&ens](int a, double& lower, double& upper) {
                    internal_bounds(a, *ens.adjustable_to_parameter, *ens.transform, *ens.lower_bound,
                                    *ens.upper_bound, lower, upper);
                },
                delta_at);
            if (f < 1.0)
                for (int k = 1; k <= n; ++k) sc.y[k] *= f;
        }
        return;
    }
    // The Gram form has no full S: Δ is formed once and the later limits,
    // which scale every coefficient by one factor, scale Δ with them.
    gram_delta(sys, sc, ens, i);
    limit_formed_change(ens, set, i, &sc.delta[1], sc.y, n, [&ens](int a, double& lower, double& upper) {
        internal_bounds(a, *ens.adjustable_to_parameter, *ens.transform, *ens.lower_bound, *ens.upper_bound, lower,
                        upper);
    });
}

// Realization i's change [0..A-1] of the last solve in sc.
void change_of(const UpgradeSystem& sys, const UpgradeScratch& sc, double* delta) {
    const int A = sys.adjustable_count;
    if (sys.n == 0) {
        std::fill(delta, delta + A, 0.0);
        return;
    }
    if (sys.form == UpgradeForm::GRAM) {
        std::copy(sc.delta + 1, sc.delta + 1 + A, delta);
        return;
    }
    for (int a = 1; a <= A; ++a) delta[a - 1] = delta_of(a, sys.n, A, sys.S, sc.y);
}

int assemble_in(UpgradeSystem& sys, UpgradeScratch& sc, const UpgradeEnsemble& ens, const UpgradeSettings& set,
                int i) {
    if (sys.form == UpgradeForm::DIRECT) return assemble_direct(sys, sc, ens, set, i);
    return assemble_gram(sys, sc, ens, set, i);
}

// The GRAM form's final changes are formed this many columns at a time: one
// matrix product per group reads previous_parameters once for the group,
// and the groups do not depend on the number of workers, so neither do the
// bytes of the products.
constexpr int CHANGE_GROUP = 16;

// The workers a system's GRAM-form upgrades use: one per scratch set.
int workers_of(const UpgradeSystem& sys) {
    return sys.form == UpgradeForm::GRAM ? static_cast<int>(sys.scratch.size()) : 1;
}

}  // namespace

int assemble_upgrade_system(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int i) {
    if (prepare_systems(sys, ens, set) != 0) return 1;
    if (assemble_in(sys, sys.scratch[0], ens, set, i) != 0) {
        set_message(SVD_FAILED);
        return 1;
    }
    return 0;
}

void solve_upgrade_coefficients(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set,
                                int i, double lambda) {
    solve_in(sys, sys.scratch[0], ens, set, i, lambda);
}

void upgrade_parameter_change(const UpgradeSystem& sys, const UpgradeEnsemble& ens, int i,
                              std::vector<double>& delta) {
    (void)ens;
    (void)i;
    change_of(sys, sys.scratch[0], &delta[1]);
}

namespace {

int trials_of(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int count,
              const std::vector<int>& realizations, int lambda_count, const std::vector<double>& lambdas,
              const std::function<int(int t, const double* changes)>& take) {
    if (prepare_systems(sys, ens, set) != 0) return 1;
    if (count > sys.nreal) {
        set_message("Internal error: more realizations to upgrade than the ensemble holds.");
        return 1;
    }
    if (count <= 0) return 0;
    const int workers = workers_of(sys);
    // Each realization's changes wait in a slot until they are taken: twice
    // the workers' slots let the workers go on while the main thread takes.
    const int window = 2 * workers;
    const std::size_t slot = static_cast<std::size_t>(lambda_count) * static_cast<std::size_t>(sys.adjustable_count);
    std::vector<double> slots;
    try {
        slots.assign(slot * static_cast<std::size_t>(std::min(window, count)), 0.0);
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return 1;
    }
    const std::size_t A = static_cast<std::size_t>(sys.adjustable_count);
    auto slot_of = [&](int t) { return slots.data() + slot * static_cast<std::size_t>((t - 1) % window); };
    auto work = [&](int t, int w) {
        UpgradeScratch& sc = sys.scratch[static_cast<std::size_t>(w)];
        const int i = realizations[t];
        if (assemble_in(sys, sc, ens, set, i) != 0) return 1;
        double* changes = slot_of(t);
        for (int l = 1; l <= lambda_count; ++l) {
            solve_in(sys, sc, ens, set, i, lambdas[l]);
            change_of(sys, sc, changes + static_cast<std::size_t>(l - 1) * A);
        }
        return 0;
    };
    auto done = [&](int t, int status) {
        if (status != 0) {
            set_message(SVD_FAILED);
            return 1;
        }
        return take(t, slot_of(t)) != 0 ? 1 : 0;
    };
    return run_in_order(count, workers, window, work, done);
}

int upgrades_of(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int count,
                const std::vector<int>& realizations, double lambda, std::vector<double>& parameters,
                const std::function<void(int)>& progress) {
    if (prepare_systems(sys, ens, set) != 0) return 1;
    if (count > sys.nreal) {
        set_message("Internal error: more realizations to upgrade than the ensemble holds.");
        return 1;
    }
    const int A = sys.adjustable_count;
    if (sys.form == UpgradeForm::DIRECT) {
        UpgradeScratch& sc = sys.scratch[0];
        for (int done = 0; done < count; ++done) {
            if (progress) progress(done);
            const int j = realizations[done + 1];
            if (assemble_direct(sys, sc, ens, set, j) != 0) {
                set_message(SVD_FAILED);
                return 1;
            }
            solve_in(sys, sc, ens, set, j, lambda);
            if (sys.n == 0) continue;
            for (int a = 1; a <= A; ++a) parameters[at(a, j, A)] += delta_of(a, sys.n, A, sys.S, sc.y);
        }
        return 0;
    }

    // Every system first: each realization's coefficients, capped and
    // clamped (the limits that act on y alone), become its column of
    // weights.
    const int workers = workers_of(sys);
    const int N = sys.nreal;
    const int nens = N - 1;
    const int ns = sys.secondary_count;
    const std::size_t ldw = static_cast<std::size_t>(sys.nreal_initial);
    const std::size_t lds = static_cast<std::size_t>(std::max(1, sys.nrealsec));
    auto solve = [&](int k, int w) {
        UpgradeScratch& sc = sys.scratch[static_cast<std::size_t>(w)];
        const int j = realizations[k];
        if (assemble_gram(sys, sc, ens, set, j) != 0) return 1;
        double* weights = &sys.batch_weights[at(1, k, ldw)];
        if (sys.n == 0) {
            std::fill(weights, weights + N, 0.0);
            return 0;
        }
        coefficients_for_lambda(sys, sc, set, lambda);
        double total = 0.0;
        for (int c = 1; c <= nens; ++c) {
            weights[companion(c, j) - 1] = sc.y[c];
            total += sc.y[c];
        }
        weights[j - 1] = -total;
        for (int q = 1; q <= ns; ++q) sys.batch_secondary[at(q, k, lds)] = sc.y[nens + q];
        return 0;
    };
    int solved = count;
    auto solved_in_order = [&](int k, int status) {
        if (status != 0) {
            solved = k - 1;
            set_message(SVD_FAILED);
            return 1;
        }
        if (progress && k < count) progress(k);
        return 0;
    };
    if (count > 0 && progress) progress(0);
    const int status = run_in_order(count, workers, count, solve, solved_in_order);
    if (solved == 0 || A == 0) return status;

    // Then the changes, a group of columns at a time: Δ = previous_parameters
    // W (+ S_sec Y_sec), and the limits that need Δ, column by column; the
    // bounds in internal space are the same for every realization and taken
    // once. Each group writes only its own columns of batch_delta and of
    // parameters.
    if (set.IBOUNDOPT == 2)
        for (int a = 1; a <= A; ++a)
            internal_bounds(a, *ens.adjustable_to_parameter, *ens.transform, *ens.lower_bound, *ens.upper_bound,
                            sys.bound_low[a], sys.bound_high[a]);
    auto bounds_of = [&sys](int a, double& lower, double& upper) {
        lower = sys.bound_low[a];
        upper = sys.bound_high[a];
    };
    const int groups = (solved + CHANGE_GROUP - 1) / CHANGE_GROUP;
    auto change = [&](int g, int) {
        const double one = 1.0;
        const double zero = 0.0;
        const int ldw_i = sys.nreal_initial;
        const int lds_i = static_cast<int>(lds);
        const int first = (g - 1) * CHANGE_GROUP + 1;
        const int width = std::min(CHANGE_GROUP, solved - first + 1);
        double* D = &sys.batch_delta[at(1, first, static_cast<std::size_t>(A))];
        dgemm_("N", "N", &A, &width, &N, &one, ens.previous_parameters->data(), &A, &sys.batch_weights[at(1, first, ldw)],
               &ldw_i, &zero, D, &A, 1, 1);
        if (ns > 0)
            dgemm_("N", "N", &A, &width, &ns, &one, sys.S.data(), &A, &sys.batch_secondary[at(1, first, lds)], &lds_i,
                   &one, D, &A, 1, 1);
        for (int k = first; k < first + width; ++k) {
            const int j = realizations[k];
            double* delta = &sys.batch_delta[at(1, k, static_cast<std::size_t>(A))];
            limit_formed_change(ens, set, j, delta, nullptr, 0, bounds_of);
            double* column = &parameters[at(1, j, static_cast<std::size_t>(A))];
            for (int a = 0; a < A; ++a) column[a] += delta[a];
        }
        return 0;
    };
    run_in_order(groups, workers, groups, change, [](int, int) { return 0; });
    return status;
}

}  // namespace

// A callback of the caller's, or a task, that runs out of memory on any
// worker reaches the caller as the allocation failure it is, the same with
// one worker or many.
int upgrade_trials(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int count,
                   const std::vector<int>& realizations, int lambda_count, const std::vector<double>& lambdas,
                   const std::function<int(int t, const double* changes)>& take) {
    try {
        return trials_of(sys, ens, set, count, realizations, lambda_count, lambdas, take);
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return 1;
    }
}

int apply_upgrades(UpgradeSystem& sys, const UpgradeEnsemble& ens, const UpgradeSettings& set, int count,
                   const std::vector<int>& realizations, double lambda, std::vector<double>& parameters,
                   const std::function<void(int)>& progress) {
    try {
        return upgrades_of(sys, ens, set, count, realizations, lambda, parameters, progress);
    } catch (const std::bad_alloc&) {
        set_message(NO_MEMORY);
        return 1;
    }
}


// ---- Change limits --------------------------------------------------------------

void limit_super_param_change(int nreal, double supparmax, std::vector<double>& y) {
    cap_ensemble_coefficients(nreal, supparmax, y.data());
}

void limit_rel_fac_param_change(int n, int adjustable_count, int i, double relative_change_limit,
                                double factor_change_limit, double relative_change_floor_factor,
                                const std::vector<double>& S, const std::vector<double>& parameters,
                                const std::vector<int>& adjustable_to_parameter,
                                const std::vector<int>& transform, const std::vector<double>& initial_value,
                                const std::vector<double>& lower_bound, const std::vector<double>& upper_bound,
                                std::vector<double>& y) {
    const double ratio = rel_fac_ratio(
        adjustable_count, i, relative_change_limit, factor_change_limit, relative_change_floor_factor, parameters,
        adjustable_to_parameter, transform, initial_value, lower_bound, upper_bound,
        [&](int a) { return delta_of(a, n, adjustable_count, S, y.data()); });
    if (ratio > 1.0)
        for (int k = 1; k <= n; ++k) y[k] /= ratio;
}

void reduce_param_change(int n, int adjustable_count, int i, const std::vector<double>& S,
                         const std::vector<double>& parameters, const std::vector<int>& adjustable_to_parameter,
                         const std::vector<int>& transform, const std::vector<double>& lower_bound,
                         const std::vector<double>& upper_bound, std::vector<double>& y) {
    const double f = bound_fraction(
        adjustable_count, i, parameters,
        [&](int a, double& lower, double& upper) {
            internal_bounds(a, adjustable_to_parameter, transform, lower_bound, upper_bound, lower, upper);
        },
        [&](int a) { return delta_of(a, n, adjustable_count, S, y.data()); });
    if (f < 1.0)
        for (int k = 1; k <= n; ++k) y[k] *= f;
}

// ---- Lambda arithmetic ------------------------------------------------------------

double first_lambda(double phi_average) {
    if (phi_average == 0.0) return 1.0;
    const double divisor = static_cast<double>(6.2f);
    const double power = std::floor(std::log10(phi_average / divisor));
    return std::max(1.0, std::pow(10.0, power));
}

void make_lambda_list(int count, double lambda, std::vector<double>& lambdas) {
    const double base = lambda >= 1.0 ? lambda : 1.0 / lambda;
    const float spread = static_cast<float>(count) * 0.3f;
    const double exponent = 1.0 / static_cast<double>(spread);
    double fac = std::pow(base, exponent);
    if (fac < 4.0) fac = 4.0;
    if (fac > 1000.0) fac = 1000.0;
    const double inverse = 1.0 / fac;
    lambdas[1] = lambda;
    double up = lambda;
    double down = lambda;
    for (int j = 2; j <= count; ++j) {
        if (j % 2 == 1) {
            up = up * fac;
            lambdas[j] = up;
        } else {
            down = down * inverse;
            lambdas[j] = down;
        }
    }
    double largest = lambdas[1];
    for (int j = 2; j <= count; ++j) largest = std::max(largest, lambdas[j]);
    for (int j = 1; j <= count; ++j) {
        if (lambdas[j] < 0.001) {
            largest = largest * inverse;
            lambdas[j] = largest;
        }
    }
}

double choose_lambda(double current_lambda, int count, const std::vector<double>& phi_before,
                     const std::vector<double>& best_phi, const std::vector<double>& best_lambda) {
    double weighted_logs = 0.0;
    double weights = 0.0;
    bool any = false;
    for (int t = 1; t <= count; ++t) {
        if (!(best_phi[t] < 9.9e299)) continue;
        any = true;
        double w;
        if (phi_before[t] == 0.0)
            w = 0.0;  // nothing left to improve: no say in the lambda
        else if (best_phi[t] == 0.0)
            w = 10.0;  // a perfect fit is the largest improvement there is
        else
            w = std::min(10.0, phi_before[t] / best_phi[t]);
        weighted_logs += w * std::log(best_lambda[t]);
        weights += w;
    }
    if (!any || weights == 0.0) return current_lambda;
    return std::exp(weighted_logs / weights);
}

}  // namespace enk
