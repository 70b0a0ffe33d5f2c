#include "controlfile/control_data.h"

namespace enk {

namespace {

// Releases an array: empty and its storage given back.
template <class T>
void release(std::vector<T>& v) {
    std::vector<T>().swap(v);
}

}  // namespace

ControlData& control_data() {
    static ControlData data;
    return data;
}

void deallocate_control_data(int& status) {
    status = 0;
    ControlData& cd = control_data();

    // Matrices first, then their record. (Released whatever the count says:
    // a partial read may leave the one-entry record of a file without
    // covariance groups behind.)
    for (auto& m : cd.covariance.matrix) release(m);
    release(cd.covariance.matrix);
    release(cd.covariance.member_count);
    release(cd.model_files.model_command);
    release(cd.model_files.template_file);
    release(cd.model_files.model_input_file);
    release(cd.model_files.instruction_file);
    release(cd.model_files.model_output_file);

    ParameterGroupRecord& pg = cd.parameter_groups;
    release(pg.name);
    release(pg.increment_type);
    release(pg.increment);
    release(pg.increment_lower_bound);
    release(pg.increment_multiplier);
    release(pg.FORCEN);
    release(pg.DERMTHD);
    release(pg.SPLITTHRESH);
    release(pg.split_relative_difference);
    release(pg.split_action);

    ParameterRecord& p = cd.parameters;
    release(p.name);
    release(p.transform);
    release(p.change_limit);
    release(p.value);
    release(p.lower_bound);
    release(p.upper_bound);
    release(p.group);
    release(p.scale);
    release(p.offset);
    release(p.DERCOM);

    ObservationGroupRecord& og = cd.observation_groups;
    release(og.OBGNME);
    release(og.has_covariance_file);
    release(og.target_phi);
    release(cd.covariance_group);
    release(cd.order);
    release(og.covariance_index);
    release(og.regulgroup);

    ObservationRecord& o = cd.observations;
    release(o.name);
    release(o.value);
    release(o.weight_squared);
    release(o.group);

    release(cd.jacobian);
    release(o.simulated);
    release(p.initial_value);

    release(cd.prior_terms.row);
    release(cd.prior_terms.adjustable_index);
    release(cd.prior_terms.factor);

    release(cd.pareto.pareto_rows);

    std::string().swap(cd.equations.text);
    release(cd.equations.text_end);
    release(cd.equations.secondary_index);
    release(o.standard_deviation);
}

void reset_control_data() {
    ControlData& cd = control_data();
    // Arrays the release order passes over under its conditions go too.
    for (auto& m : cd.covariance.matrix) release(m);
    cd = ControlData();
}

}  // namespace enk
