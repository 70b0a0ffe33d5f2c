// A golden dump of the whole data model after reading a control file that
// holds every section the reader reads in regularisation mode.
#include <sstream>

#include "test_sections_support.h"

namespace {

// Arrays as "name[size]=v1|v2|..." from index 1 (size is the vector's size,
// index 0 included, so a created array of n entries shows n + 1); texts in
// double quotes; reals with 17 significant digits.
struct Dump {
    std::ostringstream out;
    // Seventeen significant digits are enough to write any double so that it reads back to the
    // same value, so the golden text catches even the smallest change in a stored real.
    Dump() { out.precision(17); }
    template <class T>
    void value(const std::string& name, const T& v) {
        // Used for scalars, so the stream's precision applies to reals here; callers that pass an
        // already formatted string are unaffected by it.
        out << name << "=" << v << "\n";
    }
    void text(const std::string& name, const std::string& v) { out << name << "=\"" << v << "\"\n"; }
    template <class T>
    void array(const std::string& name, const std::vector<T>& v, std::size_t from = 1) {
        // The header always shows the full size, even when from skips index 0; an empty vector
        // prints as "name[0]=" with nothing after it.
        out << name << "[" << v.size() << "]=";
        // The separator goes before every element except the first one printed, so {unused, 2.5,
        // 3} with from 1 prints "2.5|3", and with from 0 all three entries appear.
        for (std::size_t k = from; k < v.size(); ++k) out << (k > from ? "|" : "") << v[k];
        out << "\n";
    }
    void texts(const std::string& name, const std::vector<std::string>& v) {
        out << name << "[" << v.size() << "]=";
        // Names always start at index 1; each one is quoted, so an empty name still shows as "".
        for (std::size_t k = 1; k < v.size(); ++k) out << (k > 1 ? "|" : "") << "\"" << v[k] << "\"";
        out << "\n";
    }
};

// Reads the global control data as it was left by the last read, so it must run after a successful
// read. The order of the lines below fixes the order of the dump, and any change here needs a
// matching change to the golden file.
std::string dump_later_sections() {
    const enk::ControlData& cd = enk::control_data();
    Dump d;
    const auto& dims = cd.dims;
    d.value("all_parameter_count", dims.all_parameter_count);
    d.value("adjustable_count", dims.adjustable_count);
    d.value("row_count", dims.row_count);
    d.value("prior_term_count", dims.prior_term_count);
    d.value("covariance_count", dims.covariance_count);
    const auto& s = cd.settings;
    d.value("svd_assist", s.svd_assist);
    d.text("svd_assist_file_1", s.svd_assist_file_1);
    d.text("svd_assist_file_2", s.svd_assist_file_2);
    // The five SVDA values are joined with commas into one string by std::to_string, so the
    // stream's 17-digit precision does not apply to them.
    d.value("SVDA", std::to_string(s.SVDA_MULBPA) + "," + std::to_string(s.SVDA_SCALADJ) + "," +
                        std::to_string(s.SVDA_EXTSUPER) + "," + std::to_string(s.SVDA_SUPDERCALC) + "," +
                        std::to_string(s.SVDA_PAR_EXCL));
    d.value("external_observation_data", s.external_observation_data);

    const auto& g = cd.parameter_groups;
    d.texts("group.name", g.name);
    d.array("group.increment_type", g.increment_type);
    d.array("group.increment", g.increment);
    d.array("group.increment_lower_bound", g.increment_lower_bound);
    d.array("group.increment_multiplier", g.increment_multiplier);
    d.array("group.FORCEN", g.FORCEN);
    d.array("group.DERMTHD", g.DERMTHD);
    d.array("group.SPLITTHRESH", g.SPLITTHRESH);
    d.array("group.split_relative_difference", g.split_relative_difference);
    d.array("group.split_action", g.split_action);

    const auto& p = cd.parameters;
    d.texts("parameter.name", p.name);
    d.array("parameter.value", p.value);
    d.array("parameter.transform", p.transform);
    d.array("parameter.change_limit", p.change_limit);
    d.array("parameter.lower_bound", p.lower_bound);
    d.array("parameter.upper_bound", p.upper_bound);
    d.array("parameter.group", p.group);
    d.array("parameter.scale", p.scale);
    d.array("parameter.offset", p.offset);
    d.array("parameter.DERCOM", p.DERCOM);
    d.array("parameter.initial_value", p.initial_value);

    const auto& e = cd.equations;
    d.text("equation.text", e.text);
    // Dumped from index 0 because the entry at index 0 is part of what the equation text
    // boundaries hold.
    d.array("equation.text_end", e.text_end, 0);
    d.array("equation.secondary_index", e.secondary_index);

    const auto& og = cd.observation_groups;
    d.texts("obsgroup.OBGNME", og.OBGNME);
    d.array("obsgroup.has_covariance_file", og.has_covariance_file);
    d.array("obsgroup.target_phi", og.target_phi);
    d.array("obsgroup.regulgroup", og.regulgroup);
    d.array("obsgroup.covariance_index", og.covariance_index);

    const auto& o = cd.observations;
    d.texts("row.name", o.name);
    d.array("row.value", o.value);
    d.array("row.weight_squared", o.weight_squared);
    d.array("row.group", o.group);
    d.array("row.standard_deviation", o.standard_deviation);
    d.array("row.simulated", o.simulated);

    d.array("covariance.member_count", cd.covariance.member_count);
    // The row count is printed separately because the rows below start at 1, so a row at index 0
    // would otherwise not appear.
    d.value("covariance.matrix.size", cd.covariance.matrix.size());
    for (std::size_t k = 1; k < cd.covariance.matrix.size(); ++k) {
        // Each row is dumped from index 0, and the row index k becomes part of the name.
        d.array("covariance.matrix." + std::to_string(k), cd.covariance.matrix[k], 0);
    }
    d.array("covariance_group", cd.covariance_group);
    d.array("order", cd.order);

    d.array("prior.row", cd.prior_terms.row);
    d.array("prior.adjustable_index", cd.prior_terms.adjustable_index);
    d.array("prior.factor", cd.prior_terms.factor);
    d.array("jacobian", cd.jacobian, 0);

    const auto& mf = cd.model_files;
    d.texts("model_command", mf.model_command);
    d.texts("template_file", mf.template_file);
    d.texts("model_input_file", mf.model_input_file);
    d.texts("instruction_file", mf.instruction_file);
    d.texts("model_output_file", mf.model_output_file);

    const auto& r = cd.regularisation;
    d.value("REG2MEASRAT", r.REG2MEASRAT);
    d.value("LAMBDA_FOR_REG", r.LAMBDA_FOR_REG);
    d.value("PHIMLIM", r.PHIMLIM);
    d.value("PHIMACCEPT", r.PHIMACCEPT);
    d.value("FRACPHIM", r.FRACPHIM);
    d.value("MEMSAVE", r.MEMSAVE);
    d.value("reg_line2_real1", r.reg_line2_real1);
    d.value("reg_line2_real2", r.reg_line2_real2);
    d.value("reg_line2_real3", r.reg_line2_real3);
    d.value("linreg", r.linreg);
    d.value("reg_continue", r.reg_continue);
    d.value("reg_line3_real1", r.reg_line3_real1);
    d.value("reg_line3_real2", r.reg_line3_real2);
    d.value("IREGADJ", r.IREGADJ);
    d.value("NOPTREGADJ", r.NOPTREGADJ);
    d.value("REGWEIGHTRAT", r.REGWEIGHTRAT);
    d.value("REGSINGTHRESH", r.REGSINGTHRESH);

    const auto& pa = cd.pareto;
    d.value("pareto_group", pa.pareto_group);
    d.value("pareto_row_count", pa.pareto_row_count);
    d.array("pareto_rows", pa.pareto_rows);

    const auto& df = cd.distribution;
    d.value("distribution.file_count", df.file_count);
    d.text("distribution_command", df.distribution_command);
    // Exactly five distribution entries are dumped, indexes 1 to 5, so each of these arrays must
    // hold at least six entries.
    for (int k = 1; k <= 5; ++k) {
        d.value("distribution." + std::to_string(k),
                std::to_string(df.DISTRIB_TYPE[k]) + " \"" + df.distribution_entry_2[k] + "\" \"" +
                    df.TARGETFILE_MANAGER[k] + "\" \"" + df.distribution_entry_4[k] + "\" \"" +
                    df.TARGETFILE_AGENT[k] + "\"");
    }
    return d.out.str();
}

TEST(Golden, WholeModelAfterAFullControlFile) {
    sectiontest::TempFolder dir("cfsec");
    std::vector<std::string> lines = cftest::read_lines(cftest::fixture_path("every_section.orv"));
    for (std::string& l : lines) {
        // The search starts again from the beginning after each replacement, so a line with
        // several markers gets all of them replaced; the 10 is the length of "{fixtures}".
        for (std::size_t p; (p = l.find("{fixtures}")) != std::string::npos;) {
            // Paths written in the fixture point at the real fixture folder only after this
            // substitution, which is why the file is copied instead of read in place.
            l.replace(p, 10, CONTROLFILE_FIXTURE_DIR);
        }
    }
    const std::string path = dir.file("full.orv");
    cftest::write_lines(path, lines);
    cftest::ReadResult r = cftest::read_file(path);
    // ASSERT stops the test here, so a failed read reports its message instead of a confusing dump
    // mismatch.
    ASSERT_EQ(r.status, 0) << r.message;

    // The first sections come from the shared support dump, and this file adds the rest; the
    // concatenation is compared byte for byte with the stored golden.
    const std::string dump = cftest::dump_first_sections() + dump_later_sections();
    EXPECT_EQ(dump, enk::testsupport::read_file(cftest::fixture_path("every_section.dump")));
}

}  // namespace
