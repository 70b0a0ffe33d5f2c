// Helpers of the reader tests: the base control file, edits to it, a
// temporary folder per test and one read with its outcome.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controlfile/control_data.h"
#include "foundation/context.h"
#include "testsupport/files.h"

namespace cftest {

using enk::testsupport::TempFolder;
using enk::testsupport::write_file;

inline std::string fixture_path(const std::string& name) {
    // CONTROLFILE_FIXTURE_DIR must be defined by the build; the file name is joined to it with
    // "/".
    return std::string(CONTROLFILE_FIXTURE_DIR) + "/" + name;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    // Binary mode keeps any CR at the end of a line, since getline removes only the LF; a final
    // line without an LF is still read.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Each call reads the fixture afresh, so every test edits its own copy.
inline std::vector<std::string> base_lines() { return read_lines(fixture_path("base_control.orv")); }

inline void write_lines(const std::string& path, const std::vector<std::string>& lines,
                        const std::string& eol = "\n") {
    // Binary mode writes eol exactly as given, so "\r\n" is not altered on any platform; the last
    // line also gets an eol.
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << eol;
}

// An edit to the base file: physical line `line` (from 1) is replaced by
// `text`; a text holding '\n' becomes several lines; "<delete>" removes it.
struct Edit {
    int line;
    std::string text;
};

inline std::vector<std::string> apply_edits(std::vector<std::string> lines,
                                            const std::vector<Edit>& edits) {
    // Later lines first, so earlier line numbers stay valid.
    std::vector<Edit> sorted = edits;
    std::sort(sorted.begin(), sorted.end(), [](const Edit& a, const Edit& b) { return a.line > b.line; });
    for (const Edit& e : sorted) {
        // Edit lines count from 1, the vector from 0.
        auto at = lines.begin() + (e.line - 1);
        if (e.text == "<delete>") {
            lines.erase(at);
            continue;
        }
        std::vector<std::string> parts;
        std::stringstream ss(e.text);
        std::string part;
        while (std::getline(ss, part, '\n')) parts.push_back(part);
        // getline yields no parts from an empty text, so an empty text replaces the line with one
        // empty line instead of removing it.
        if (parts.empty()) parts.push_back("");
        *at = parts[0];
        lines.insert(at + 1, parts.begin() + 1, parts.end());
    }
    return lines;
}

struct ReadResult {
    // -1 shows a status the reader never wrote.
    int status = -1;
    std::string message;
};

inline ReadResult read_file(const std::string& path) {
    // Clearing the model and the message first keeps an earlier test's state out of this outcome.
    enk::reset_control_data();
    enk::ctx().message.clear();
    ReadResult r;
    // The second argument, which ForwardRunChecks sets as irestart, is 0 here, as is the third,
    // which those checks set to 1.
    enk::read_control_file(r.status, 0, 0, path, 1, 1);
    r.message = enk::ctx().message;
    return r;
}

// <n> and <file> of an expected message filled in.
inline std::string expand(std::string text, const std::string& file) {
    for (std::size_t p; (p = text.find("<file>")) != std::string::npos;) text.replace(p, 6, file);
    return text;
}

// True when the sections after the optional ones are really read (not
// placeholders that succeed without reading).
inline bool later_sections_read() {
    TempFolder dir;
    std::string f = dir.file("base.orv");
    write_lines(f, base_lines());
    ReadResult r = read_file(f);
    // A read that succeeds without reading the parameter sections leaves this count at 0.
    return r.status == 0 && enk::control_data().dims.all_parameter_count > 0;
}

}  // namespace cftest

namespace cftest {

// The values the control data, optional and "* enk" sections store, one
// "NAME=value" per line, reals with 17 significant digits.
inline std::string dump_first_sections() {
    const enk::ControlData& cd = enk::control_data();
    std::ostringstream o;
    // 17 significant digits print each double so that it reads back to the same value.
    o.precision(17);
    const auto& d = cd.dims;
    const auto& s = cd.settings;
    const auto& rm = cd.run_management;
    const auto& e = cd.enk;
    o << "parameter_count=" << d.parameter_count << "\nobservation_count=" << d.observation_count
      << "\nparameter_group_count=" << d.parameter_group_count << "\nprior_count=" << d.prior_count
      << "\nNOBSGP=" << d.NOBSGP << "\nNEQUATION=" << d.NEQUATION << "\nNPARFILE=" << d.NPARFILE
      << "\nNPARSEC=" << d.NPARSEC << "\ntemplate_count=" << d.template_count
      << "\ninstruction_count=" << d.instruction_count << "\nNUMCOM=" << d.NUMCOM << "\n";
    o << "ORVAMODE=" << s.ORVAMODE << "\nprecision=" << s.precision << "\ndecimal_point=" << s.decimal_point
      << "\nrelative_change_limit=" << s.relative_change_limit
      << "\nfactor_change_limit=" << s.factor_change_limit
      << "\nrelative_change_floor_factor=" << s.relative_change_floor_factor << "\nABSPARMAX=";
    // ABSPARMAX is read from index 1, so index 0 is not dumped; ten entries are written, separated
    // by commas.
    for (int k = 1; k <= 10; ++k) o << s.ABSPARMAX[k] << (k < 10 ? "," : "\n");
    o << "sensitivity_reuse=" << s.sensitivity_reuse << "\nstop_hours=" << s.stop_hours
      << "\nstop_hours_kind=" << s.stop_hours_kind << "\nNOPTMAX=" << s.NOPTMAX
      << "\nnoptmax_was_zero=" << s.noptmax_was_zero << "\nrrfsave=" << s.rrfsave
      << "\nRANDOMSEED=" << s.RANDOMSEED << "\nparfile_base_name=" << s.parfile_base_name
      << "\nparfile_number_offset=" << s.parfile_number_offset << "\n";
    o << "WIN_MRUN_HOURS=" << rm.WIN_MRUN_HOURS << "\nRUN_SLOW_FAC=" << rm.RUN_SLOW_FAC
      << "\nRUN_ABANDON_FAC=" << rm.RUN_ABANDON_FAC << "\nOBSREREF=" << rm.OBSREREF
      << "\nobsreref_wait=" << rm.obsreref_wait << "\nDERFORGIVE=" << rm.DERFORGIVE
      << "\nJACUPDATE=" << rm.JACUPDATE << "\nPARSAVERUN=" << rm.PARSAVERUN << "\n";
    o << "RANDOMJAC=" << s.RANDOMJAC << "\nSVDMODE=" << s.SVDMODE << "\nsvd_line2_integer=" << s.svd_line2_integer
      << "\nEIGTHRESH=" << s.EIGTHRESH << "\nsvd_line3_switch=" << s.svd_line3_switch
      << "\nLSQRMODE=" << s.LSQRMODE << "\nsens_line1_real=" << s.sens_line1_real
      << "\nsens_line2_word=" << s.sens_line2_word << "\nBLANKJCO=" << s.BLANKJCO << "\nSIMINC=" << s.SIMINC
      << "\nSIMINCCALC=" << s.SIMINCCALC << "\n";
    o << "NREAL=" << e.NREAL << "\nINCLUDE_BASE=" << e.INCLUDE_BASE << "\nLOSE_IF_NO_IMP=" << e.LOSE_IF_NO_IMP
      << "\nLOSE_PHI_QUANTILE=" << e.LOSE_PHI_QUANTILE << "\nREAD_OBS_ENSEMBLE=" << e.READ_OBS_ENSEMBLE
      << "\nNMDA=" << e.NMDA << "\nENK_RELPARMAX=" << e.ENK_RELPARMAX << "\nENK_FACPARMAX=" << e.ENK_FACPARMAX
      << "\nSUPPARMAX=" << e.SUPPARMAX << "\nIBOUNDOPT=" << e.IBOUNDOPT << "\nREJECT_UPDATE=" << e.REJECT_UPDATE
      << "\nREJECT_THRESHOLD=" << e.REJECT_THRESHOLD << "\nNUMREALLAM=" << e.NUMREALLAM
      << "\nNUMLAMTEST=" << e.NUMLAMTEST << "\nREALLAMSELECT=" << e.REALLAMSELECT
      << "\nREGDIVERSE=" << e.REGDIVERSE << "\nREGDIVFRAC=" << e.REGDIVFRAC << "\nMINREGWTFAC=" << e.MINREGWTFAC
      << "\nPHIREDTYPE=" << e.PHIREDTYPE << "\nRELPHIRED=" << e.RELPHIRED << "\nNPHIRED=" << e.NPHIRED
      << "\nNREALSEC=" << e.NREALSEC << "\nASYMSEC=" << e.ASYMSEC << "\nNUMSECITER=" << e.NUMSECITER
      << "\nSECITER=";
    // SECITER likewise, entries 1 to 20.
    for (int k = 1; k <= 20; ++k) o << e.SECITER[k] << (k < 20 ? "," : "\n");
    o << "USESUPINT=" << e.USESUPINT << "\nMAXSUPITN=" << e.MAXSUPITN << "\nSUPREPLACE=" << e.SUPREPLACE
      << "\nSUPTHRESHVAL=" << e.SUPTHRESHVAL << "\nSUPFRAC=" << e.SUPFRAC
      << "\nTEMP_REJECT_THRESHOLD=" << e.TEMP_REJECT_THRESHOLD << "\nPARENSFILE=" << e.PARENSFILE
      << "\nOBSENSFILE=" << e.OBSENSFILE << "\nPARENSECFILE=" << e.PARENSECFILE
      << "\nPARENSUPFILE=" << e.PARENSUPFILE << "\n";
    return o.str();
}

}  // namespace cftest

namespace cftest {

inline std::string replace_all(std::string text, const std::string& key, const std::string& value) {
    // The search resumes after the inserted value, so a value containing the key is not replaced
    // again; key "<dir>" with value "/t/<dir>" is replaced once.
    for (std::size_t p = 0; (p = text.find(key, p)) != std::string::npos; p += value.size())
        text.replace(p, key.size(), value);
    return text;
}

// A refusal: edits to the base file (<dir> stands for the test's folder)
// and the exact message (<file> for the control file, <dir> as above).
struct Refusal {
    std::vector<Edit> edits;
    std::string message;
};

// Reads the edited base file from dir/case.orv; returns the outcome.
inline ReadResult read_edited(const TempFolder& dir, const std::vector<Edit>& edits) {
    std::vector<Edit> local = edits;
    // Edits can name files in the test folder through "<dir>", whose path exists only once the
    // folder is made.
    for (auto& e : local) e.text = replace_all(e.text, "<dir>", dir.path().string());
    std::string f = dir.file("case.orv");
    write_lines(f, apply_edits(base_lines(), local));
    return read_file(f);
}

inline void expect_refusal(const Refusal& c) {
    TempFolder dir;
    ReadResult r = read_edited(dir, c.edits);
    // The expected message gets the same control file path and folder path that the read used.
    std::string expected =
        replace_all(replace_all(c.message, "<file>", dir.file("case.orv")), "<dir>", dir.path().string());
    // The last edit's text labels a failing check; with no edits the label is empty.
    std::string what = c.edits.empty() ? std::string() : c.edits.back().text;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.message, expected) << what;
    // Release after a refused read must still succeed.
    EXPECT_EQ(enk::deallocate_control_data(), 0);
}

}  // namespace cftest
