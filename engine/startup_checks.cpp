// Phases 1 and 2 of the start-up: the checks that the control data describe
// a problem this program can run, the few values it changes in the data
// model, and the release of the data-model arrays it never reads.
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/ensemble.h"
#include "engine/ensemble_alloc.h"
#include "engine/iteration.h"
#include "engine/random.h"
#include "foundation/context.h"
#include "foundation/text.h"

namespace enk {

namespace {

// The control file's name as the start-up messages show it.
std::string file_shown() { return quote_if_blank(ctx().control_file_argument); }

// Stores the message and returns END_ERROR, so each check can refuse in a single return statement.
int refuse(const std::string& text) {
    set_message(text);
    return END_ERROR;
}

// Check j: tied parameters need non-zero values on both ends of the tie;
// adjustable parameters may not have an absolute change limit.
int check_parameters(const ControlData& cd) {
    // Fixed parameters are skipped. A negative transform marks a tied parameter, with its parent's
    // index as the negated value. Both ends must be non-zero because complete_run_vector scales a
    // tied value by initial_value[k] / initial_value[parent]. A parent index outside 1..n is not
    // checked against zero here.
    const ParameterRecord& p = cd.parameters;
    const int n = cd.dims.parameter_count;
    for (int i = 1; i <= n; ++i) {
        const int t = p.transform[i];
        if (t == TRANSFORM_FIXED) continue;
        if (t < 0) {
            if (p.value[i] == 0.0) {
                return refuse("A tied parameter cannot have a value of zero. This is violated for parameter \"" +
                              p.name[i] + "\".");
            }
            const int k = -t;
            if (k >= 1 && k <= n && p.value[k] == 0.0) {
                return refuse(
                    "The parameter to which a parameter is tied cannot have a value of zero. This is violated "
                    "for parameter \"" + p.name[k] + "\".");
            }
        } else if (p.change_limit[i] < 0) {
            return refuse(
                "ENK_KV does not allow a parameter to have an absolute change limit. This is violated by "
                "parameter \"" + p.name[i] + "\".");
        }
    }
    return PHASE_OK;
}

// A group index outside 1..NOBSGP counts as not regularisation, as does any group when the flags
// were never set to -1.
bool is_regularisation_row(const ControlData& cd, const EngineRun& run, int row) {
    const int g = cd.observations.group[row];
    return g >= 1 && g <= cd.dims.NOBSGP && run.is_regularisation_group[g] == -1;
}

// The conditions under which REGDIVERSE 2 (a different preferred value per
// realization) makes sense.
bool diversity_setup_is_valid(const ControlData& cd, const EngineRun& run) {
    // REGDIVERSE 2 needs one prior equation and one term per adjustable parameter, which means 10
    // of each for 10 parameters. No observation row may be in a regularisation group, and every
    // prior row must be in one.
    const ControlDimensions& d = cd.dims;
    if (cd.settings.ORVAMODE != 3) return false;
    if (d.prior_count != d.adjustable_count) return false;
    if (d.prior_term_count != d.adjustable_count) return false;
    for (int row = 1; row <= d.observation_count; ++row) {
        if (is_regularisation_row(cd, run, row)) return false;
    }
    for (int row = d.observation_count + 1; row <= d.row_count; ++row) {
        if (!is_regularisation_row(cd, run, row)) return false;
    }
    return true;
}


// Swapping with an empty vector frees the capacity, which clear() would keep.
template <typename T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

void write_regdiverse_conditions() {
    screen_line("");
    screen_line(" REGDIVERSE must not be set to 2 unless the following conditions are met:");
    screen_line("    (a) ORVAMODE is set to \"regularisation\";");
    screen_line("    (b) prior information equationa exist for all adjustable parameters;");
    screen_line("    (c) each assigns a preferred value to an individual parameter;");
    screen_line("    (c) these all belong to \"regul*\" groups;");
    screen_line("    (d) there are no other \"regul*\" groups.");
}

// Sets the precision and decimal-point words first, then runs the refusals in order, and the first
// one that fails ends the phase. After that it flags the regularisation groups, applies and
// validates REGDIVERSE 2, and replaces the change limits.
int startup_checks(ControlData& cd, EngineRun& run) {
    ControlSettings& s = cd.settings;
    const ControlDimensions& d = cd.dims;
    const EnkSettings& e = cd.enk;

    // A NOPTMAX recorded as zero is restored to 0.
    if (s.noptmax_was_zero != 0) s.NOPTMAX = 0;
    ctx().precision_word = s.precision == 1 ? "double" : "single";
    ctx().decimal_point_word = s.decimal_point == 1 ? "nopoint" : "point";

    if (e.NREAL == -1) return refuse("File " + file_shown() + " does not contain an \"enk\" section.");
    if (e.NREAL < 2) {
        return refuse("The value or NREAL (number of realizations) provided in file " + file_shown() +
                      " must be greater than 1.");
    }
    if (s.NOPTMAX < 0) return refuse("ENK_KV does not accept a negative value for NOPTMAX.");
    if (s.svd_assist != 0) return refuse("ENK_KV does not allow ORVA to use SVD-assisted parameter estimation.");
    if (d.adjustable_count == 0) {
        return refuse("There are no adjustable parameters cited in ORVA control file " + file_shown() + ".");
    }
    if (d.observation_count == 0) return refuse("No observations are cited in ORVA control file " + file_shown() + ".");
    if (d.NPARFILE > 0) return refuse("ENK_KV cannot handle file parameters.");
    // Parameter counts of one million or more are refused.
    if (d.parameter_count >= 1000000) {
        return refuse("As presently programmed, ENK_KV can handle a maximum of 999,999 parameters.");
    }
    bool weighted = false;
    // The loop covers prior rows as well and stops at the first positive squared weight.
    for (int row = 1; row <= d.row_count && !weighted; ++row) {
        weighted = cd.observations.weight_squared[row] > 0.0;
    }
    if (!weighted) {
        return refuse("ORVA control file " + file_shown() + " contains no observations with non-zero weights.");
    }
    if (int status = check_parameters(cd); status != PHASE_OK) return status;
    if (cd.distribution.file_count > 0 || trimmed_length(cd.distribution.distribution_command) != 0) {
        return refuse("ENK_KV does not allow file distribution, nor the use of a file distribution command.");
    }
    // This test runs before REGDIVERSE 2 overwrites REG2MEASRAT, which is why REGDIVERSE 2 is
    // exempt.
    if (s.ORVAMODE == 3 && e.REGDIVERSE != 2 && cd.regularisation.REG2MEASRAT <= 0.0) {
        return refuse(
            "If running in \"regularisation\" mode, and REGDIVERSE is not set to 2, ENK_KV requires that the "
            "REG2MEASRAT regularisation control variable be set to a non-zero value.");
    }

    try {
        // Index 0 is unused; groups are numbered from 1.
        run.is_regularisation_group.assign(static_cast<size_t>(d.NOBSGP) + 1, 0);
    } catch (const std::bad_alloc&) {
        return refuse("Cannot allocate sufficient memory to continue execution.");
    }
    if (s.ORVAMODE == 3) {
        const ObservationGroupRecord& g = cd.observation_groups;
        for (int i = 1; i <= d.NOBSGP; ++i) {
            // A group counts as regularisation if its name starts with "regul" or its regulgroup
            // flag is non-zero. Outside mode 3 every flag stays 0.
            if (g.OBGNME[i].compare(0, 5, "regul") == 0 || g.regulgroup[i] != 0) run.is_regularisation_group[i] = -1;
        }
    }

    if (e.REGDIVERSE == 2) {
        // REGDIVFRAC replaces REG2MEASRAT before validation. A failed setup prints the conditions
        // and ends with END_RELEASE instead of setting a message.
        cd.regularisation.REG2MEASRAT = e.REGDIVFRAC;
        if (!diversity_setup_is_valid(cd, run)) {
            write_regdiverse_conditions();
            return END_RELEASE;
        }
    }

    // The ENK limits replace the control file's limits from here on.
    s.relative_change_limit = e.ENK_RELPARMAX;
    s.factor_change_limit = e.ENK_FACPARMAX;

    screen_line("    - file " + file_shown() + " read ok.");
    return PHASE_OK;
}

// Runs the first ensemble allocation step, seeds the generator, keeps the control file's parameter
// values and frees the unused arrays.
int first_allocations(ControlData& cd, EngineRun& run) {
    (void)run;
    // The generator is seeded once, here; every draw of the run continues
    // its one sequence.
    if (int end = allocate_ensemble_step1(cd); end != PHASE_OK) return end;
    EnsembleState& e = ensemble_state();
    // Every seed word gets RANDOMSEED. For example, a 128-bit seed takes 4 words at indices 1 to
    // 4; index 0 is left unused.
    const int words = uniform_seed_size_bits() / 32;
    e.seed_array.assign(static_cast<size_t>(words) + 1, 0);
    for (int k = 1; k <= words; ++k) e.seed_array[k] = cd.settings.RANDOMSEED;
    seed_uniform_generator(e.seed_array);

    // From here on `value` is the buffer of one model run's parameter vector;
    // the control file's values live on in `initial_value`.
    try {
        // The copy must be taken before any model run's vector is written into value.
        cd.parameters.initial_value = cd.parameters.value;
    } catch (const std::bad_alloc&) {
        return refuse("Cannot allocate sufficient memory to continue execution.");
    }

    // The data-model arrays this program never reads go before the large
    // ensemble arrays are allocated.
    if (cd.dims.prior_count == 0) {
        release(cd.prior_terms.row);
        release(cd.prior_terms.adjustable_index);
        release(cd.prior_terms.factor);
    }
    release(cd.parameters.change_limit);
    release(cd.parameters.DERCOM);
    // The covariance arrays are kept only when covariance matrices exist.
    if (cd.dims.covariance_count == 0) {
        release(cd.observation_groups.has_covariance_file);
        release(cd.covariance_group);
        release(cd.order);
        release(cd.covariance.member_count);
        release(cd.covariance.matrix);
    }
    ParameterGroupRecord& g = cd.parameter_groups;
    // The parameter-group arrays are released in every case.
    release(g.increment_type);
    release(g.increment);
    release(g.increment_lower_bound);
    release(g.increment_multiplier);
    release(g.FORCEN);
    release(g.DERMTHD);
    release(g.SPLITTHRESH);
    release(g.split_relative_difference);
    release(g.split_action);
    return PHASE_OK;
}

}  // namespace enk
