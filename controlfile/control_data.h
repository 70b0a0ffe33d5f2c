// The control data model: everything the ORVA control file says, held in one
// instance for the whole process, and the reader that fills it.
//
// Access: control_data() returns the one process-wide ControlData. Every
// module reads and writes its fields directly; there are no accessors.
//
//     ControlData& cd = control_data();
//     cd.dims.parameter_count, cd.settings.NOPTMAX, cd.enk.NREAL,
//     cd.parameters.value[k], cd.observations.weight_squared[row], ...
//
// Conventions of the whole model:
//  - int is the file's 32-bit integer, double its 64-bit real.
//  - Texts are std::string without trailing blanks. Names of parameters,
//    parameter groups and observation groups hold at most 12 characters,
//    observation names at most 20; they are in lower case. File names keep
//    their case.
//  - Every table is a set of parallel std::vectors, indexed from 1: a table
//    of n entries is a vector of size n + 1 whose index 0 is unused (the
//    exception, text_end, uses index 0 as stated at the field). An array is
//    "allocated" exactly when its vector is not empty, so allocated arrays
//    always have size n + 1 >= 1 and released arrays are empty (capacity
//    freed). Fixed-size arrays (ABSPARMAX, SECITER, ...) are std::arrays
//    of size n + 1 with index 0 unused as well.
//  - Matrices (a covariance matrix, the prior-information jacobian) are one
//    flat vector stored column by column with a 0-based flat index: entry
//    (i, j) of an m-row matrix (i, j from 1) is at [(j - 1) * m + (i - 1)].
//  - Fields that the control file does not mention keep their initial
//    values (the member initialisers below).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace enk {

// ---- Fixed widths and codes ----------------------------------------------

constexpr int PARAMETER_NAME_LENGTH = 12;     // parameters and all groups
constexpr int OBSERVATION_NAME_LENGTH = 20;   // observations, prior labels
constexpr int MODEL_FILE_NAME_LENGTH = 200;   // file names of the model
constexpr int ENSEMBLE_FILE_NAME_LENGTH = 256;
constexpr int EQUATION_TEXT_LENGTH = 300;     // pool size per equation

// Parameter transformation codes (`transform`); -k means tied to k.
constexpr int TRANSFORM_NONE = 0;
constexpr int TRANSFORM_LOG = 1;
constexpr int TRANSFORM_FIXED = -1000000;
// A tied parameter whose tie line has not been read yet; never survives a
// successful read.
constexpr int tied_without_parent = -99999999;

// Parameter change-limit codes (`change_limit`); -N is the N-th ABSPARMAX.
constexpr int CHANGE_LIMIT_RELATIVE = 0;
constexpr int CHANGE_LIMIT_FACTOR = 1;

// The value the reader treats as "RANDOMSEED not given yet".
constexpr int RANDOMSEED_NOT_GIVEN = 2147483647;

// ---- Counts ----------------------------------------------------------------

struct ControlDimensions {
    int parameter_count = 0;        // parameter lines, 1 to 999999
    int observation_count = 0;      // at least 1
    int parameter_group_count = 0;  // at least 1
    int prior_count = 0;            // prior-information items (absolute value)
    int NOBSGP = 0;                 // observation groups, at least 1
    int NEQUATION = 0;              // derived-value equations; 0 when not given
    int NPARFILE = 0;               // file parameters; 0 when not given
    int NPARSEC = 0;                // secondary parameters; 0 when not given
    int template_count = 0;         // template / model input file pairs
    int instruction_count = 0;      // instruction / model output file pairs
    int NUMCOM = 1;                 // model command lines; 1 when not given
    int all_parameter_count = 0;    // parameter_count + NPARFILE + NPARSEC
    int adjustable_count = 0;       // transform 0 or 1
    int row_count = 0;              // observation_count + prior_count
    int prior_term_count = 0;       // non-zero prior coefficients
    int covariance_count = 0;       // groups with a covariance matrix
};

// ---- Settings --------------------------------------------------------------

struct ControlSettings {
    // "* control data"
    int ORVAMODE = 2147483647;      // 1 estimation, 3 regularisation, 4 pareto
    int precision = 0;              // 0 "single", 1 "double"
    int decimal_point = 0;          // 0 "point", 1 "nopoint"
    double relative_change_limit = 5.0;
    double factor_change_limit = 5.0;
    double relative_change_floor_factor = 0.01;
    // ABSPARMAX[1..10]; an entry is set when it is above -1.0E35.
    std::array<double, 11> ABSPARMAX{-1.1e35, -1.1e35, -1.1e35, -1.1e35, -1.1e35, -1.1e35,
                                     -1.1e35, -1.1e35, -1.1e35, -1.1e35, -1.1e35};
    std::string sensitivity_reuse = "nosenreuse";  // or "senreuse"
    double stop_hours = -1.1e100;   // -1.1E100: not given
    int stop_hours_kind = -1;       // -1 none, 0 SOFTSTOPHOURS, 1 HARDSTOPHOURS
    int NOPTMAX = 40;               // a 0 in the file is stored as -1
    int noptmax_was_zero = 0;       // 1 when NOPTMAX was given as 0
    int rrfsave = 0;
    // Seed of the random generator: 1111 at process start; the reader sets
    // RANDOMSEED_NOT_GIVEN when it starts, the "* enk" and randomized
    // Jacobian sections set it. (Kept here, not in EnkSettings.)
    int RANDOMSEED = 1111;
    std::string parfile_base_name;  // always blank in this system
    int parfile_number_offset = 0;  // always 0 in this system

    // "* svd assist"
    int svd_assist = 0;             // 1 when the section was read
    std::string svd_assist_file_1;
    std::string svd_assist_file_2;
    int SVDA_MULBPA = 0;
    int SVDA_SCALADJ = 0;
    int SVDA_EXTSUPER = 0;
    int SVDA_SUPDERCALC = 0;
    int SVDA_PAR_EXCL = 0;

    // "* observation data" from an external file with STANDARD_DEVIATION
    int external_observation_data = 0;

    // Randomized Jacobian section
    int RANDOMJAC = 0;
    int NRANDSETSTART = 0;
    int NRANDSETINC = 0;
    int NRANDSETFIN = 0;
    double PHIREDRANDINC = 0.0;
    double RANDINCFAC = 0.0;
    double RANDJACRETAIN = 0.0;
    int AUTOLOC = 0;
    double AUTOTHRESH = 1.0;
    int randjac_line3_integer = 9999;
    std::string LOCJCOFILE;
    int NUMINCSCHED = 0;
    int RANDSCHEDITN1 = 0;
    int RANDSCHEDITN2 = 0;
    std::array<int, 11> NUMITN{};                 // [1..NUMINCSCHED]
    std::array<double, 11> FRACORIGPHI{};
    std::array<std::string, 11> INCJCBFILE{};
    std::array<double, 11> sched_RANDINCFAC{};
    std::array<double, 11> sched_RANDJACRETAIN{};

    // Singular value decomposition section
    int SVDMODE = 0;
    int svd_line2_integer = 2147483647;
    double EIGTHRESH = 5.0e-7;      // the engine's singular value truncation ratio
    int svd_line3_switch = 0;

    // LSQR section
    int LSQRMODE = 0;
    double lsqr_real1 = 0.0;
    double lsqr_real2 = 0.0;
    double lsqr_real3 = 0.0;
    int LSQR_ITNLIM = 0;
    double lsqr_alt_real1 = 0.0;
    double lsqr_alt_real2 = 0.0;
    double lsqr_alt_real3 = 0.0;
    int alt_LSQR_ITNLIM = -999;
    int lsqr_alt_integer = 0;
    int lsqr_line3_switch = 0;

    // Sensitivity reuse section
    double sens_line1_real = static_cast<double>(0.1f);
    int sens_line1_integer = -999;
    int sens_line2_integer = 3;
    double sens_line2_real = -1.0e35;
    std::string sens_line2_word = "yes";

    // Simultaneous increments section
    int BLANKJCO = 0;
    int SIMINC = 0;
    std::string blanking_file;
    std::string si_file;
    int SIMINCCALC = 0;
    double FRACOBS = 0.0;
    double FRACPAR = 0.0;
    int FULLJCOITN = 0;
    int SIMINCACCEL = 0;
    int simult_line5_integer = 0;
    int MATCHAGENTS = 0;
};

struct RunManagementSettings {
    double WIN_MRUN_HOURS = -1.0;   // 0 or less stored as -1.0 (not set)
    double RUN_SLOW_FAC = 5.0;
    double RUN_ABANDON_FAC = 0.0;   // 0: late runs are never abandoned
    int OBSREREF = 0;
    int obsreref_wait = 0;
    int DERFORGIVE = 0;
    int JACUPDATE = 0;
    int PARSAVERUN = 0;
};

struct EnkSettings {
    int NREAL = -1;                 // -1: no "* enk" section
    int INCLUDE_BASE = 0;
    int LOSE_IF_NO_IMP = 0;
    double LOSE_PHI_QUANTILE = 0.0;
    int READ_OBS_ENSEMBLE = 1;      // 1 file, 0 observed values, -1 generate
    int NMDA = 0;
    double ENK_RELPARMAX = 10.0;
    double ENK_FACPARMAX = 10.0;
    double SUPPARMAX = 10.0;
    int IBOUNDOPT = 0;
    int REJECT_UPDATE = 0;
    double REJECT_THRESHOLD = 0.0;
    int NUMREALLAM = 0;             // never larger than NREAL after a read
    int NUMLAMTEST = 0;
    int REALLAMSELECT = 0;
    int REGDIVERSE = 0;
    double REGDIVFRAC = 0.0;
    double MINREGWTFAC = 0.0;
    int PHIREDTYPE = 0;
    double RELPHIRED = 0.0;
    int NPHIRED = 0;
    int NREALSEC = 0;
    int ASYMSEC = 0;
    int NUMSECITER = 0;
    std::array<int, 21> SECITER{};  // [1..NUMSECITER], capacity 20
    int USESUPINT = 0;
    int MAXSUPITN = 3;
    int SUPREPLACE = 0;
    double SUPTHRESHVAL = 1.0e30;
    double SUPFRAC = 1.0;
    double TEMP_REJECT_THRESHOLD = 2.0;
    std::string PARENSFILE;         // at most 256 characters, case kept
    std::string OBSENSFILE;         // "nul" when no observation ensemble is read
    std::string PARENSECFILE;
    std::string PARENSUPFILE;
};

constexpr int SECITER_CAPACITY = 20;

struct RegularisationSettings {
    double REG2MEASRAT = 0.0;
    int LAMBDA_FOR_REG = 0;
    double PHIMLIM = 1.7976931348623157e308;
    double PHIMACCEPT = 1.7976931348623157e308;
    double FRACPHIM = -1.0e30;
    int MEMSAVE = -1;
    double reg_line2_real1 = 1.0;
    double reg_line2_real2 = 1.0e-10;
    double reg_line2_real3 = 1.0e10;
    int linreg = 0;
    int reg_continue = 0;
    double reg_line3_real1 = 1.3;
    double reg_line3_real2 = 0.01;
    int IREGADJ = 0;
    int NOPTREGADJ = 1;
    double REGWEIGHTRAT = 100.0;
    double REGSINGTHRESH = 1.0e-4;
};

struct ParetoSettings {
    int pareto_group = 0;
    double pareto_line2_real1 = 0.0;
    double pareto_line2_real2 = 0.0;
    int pareto_line2_integer = 0;
    int pareto_line3_integer1 = 0;
    int pareto_line3_integer2 = 0;
    int pareto_line3_integer3 = 0;
    int pareto_line4_switch = 0;
    int pareto_switch_row = 0;
    int pareto_switch_direction = 0;  // 1 "above", -1 "below"
    double pareto_switch_value = 0.0;
    int pareto_switch_integer = 0;
    int pareto_row_count = 0;
    std::vector<int> pareto_rows;     // [1..pareto_row_count], only when > 0
};

struct DistributionFileRecord {
    int file_count = 0;               // 0 to 5
    std::array<int, 6> DISTRIB_TYPE{};
    std::array<std::string, 6> distribution_entry_2{};
    std::array<std::string, 6> TARGETFILE_MANAGER{};
    std::array<std::string, 6> distribution_entry_4{};
    std::array<std::string, 6> TARGETFILE_AGENT{};
    std::string distribution_command;
};

// ---- Tables ----------------------------------------------------------------

// One entry per parameter line; name and value also carry the file
// parameters (after parameter_count) and the secondary parameters (last).
struct ParameterRecord {
    std::vector<std::string> name;      // [1..all_parameter_count]
    std::vector<double> value;          // [1..all_parameter_count], zeroed
    std::vector<int> transform;         // [1..parameter_count]
    std::vector<int> change_limit;      // [1..parameter_count]
    std::vector<double> lower_bound;
    std::vector<double> upper_bound;
    std::vector<int> group;             // 0 for the group "none"
    std::vector<double> scale;
    std::vector<double> offset;
    std::vector<int> DERCOM;            // 1 to NUMCOM
    // Created with parameter_count entries; the engine fills it with a copy
    // of value right after the read (then all_parameter_count entries).
    std::vector<double> initial_value;
};

struct ParameterGroupRecord {
    std::vector<std::string> name;              // [1..parameter_group_count]
    std::vector<int> increment_type;            // 1 relative, 2 absolute, 3 rel_to_max
    std::vector<double> increment;
    std::vector<double> increment_lower_bound;
    std::vector<double> increment_multiplier;
    std::vector<int> FORCEN;                    // 1..5
    std::vector<int> DERMTHD;                   // 1..5
    std::vector<double> SPLITTHRESH;
    std::vector<double> split_relative_difference;
    std::vector<int> split_action;              // 0 none, 1 smaller, 2 zero, 3 previous
};

// Derived-value equations, created only when NEQUATION is not 0.
struct EquationRecord {
    // The right-hand sides one after another (lower case, no trailing
    // blanks). Character position p (1-based) is text[p - 1]; equation j
    // occupies positions text_end[j - 1] + 1 .. text_end[j]. The pool holds
    // at most NEQUATION x 300 characters. The record is allocated when
    // text_end is not empty.
    std::string text;
    std::vector<int> text_end;          // [0..NEQUATION], text_end[0] = 0
    std::vector<int> secondary_index;   // [1..NEQUATION]
};

struct ObservationGroupRecord {
    std::vector<std::string> OBGNME;            // [1..NOBSGP]
    std::vector<int> has_covariance_file;       // -1 names a file, else 0
    std::vector<double> target_phi;             // -1.1E35: not given
    std::vector<int> regulgroup;                // 1 for " regulgroup "
    std::vector<int> covariance_index;          // 0 for none
};

// Rows 1..observation_count: observations; then the prior-information items.
struct ObservationRecord {
    std::vector<std::string> name;              // [1..row_count]
    std::vector<double> value;
    std::vector<double> weight_squared;         // squared at the end of the read
    std::vector<int> group;                     // -1: prior item without group
    std::vector<double> standard_deviation;     // [1..observation_count], external data only
    std::vector<double> simulated;              // [1..row_count], filled by the engine
};

// One record per observation group with a covariance matrix
// (extent max(1, covariance_count)).
struct CovarianceMatrixRecord {
    std::vector<int> member_count;              // order of each matrix
    std::vector<std::vector<double>> matrix;    // member_count^2, column by column
};

// Prior-information coefficients in sparse form (extent prior_term_count).
struct PriorTermRecord {
    std::vector<int> row;                       // observation_count + item
    std::vector<int> adjustable_index;          // 1..adjustable_count
    std::vector<double> factor;                 // never 0
};

struct ModelInterfaceFiles {
    std::vector<std::string> model_command;     // [1..NUMCOM]
    std::vector<std::string> template_file;     // [1..template_count]
    std::vector<std::string> model_input_file;
    std::vector<std::string> instruction_file;  // [1..instruction_count]
    std::vector<std::string> model_output_file;
};

// ---- The whole model -------------------------------------------------------

struct ControlData {
    ControlDimensions dims;
    ControlSettings settings;
    RunManagementSettings run_management;
    EnkSettings enk;
    RegularisationSettings regularisation;
    ParetoSettings pareto;
    DistributionFileRecord distribution;

    ParameterRecord parameters;
    ParameterGroupRecord parameter_groups;
    EquationRecord equations;
    ObservationGroupRecord observation_groups;
    ObservationRecord observations;
    CovarianceMatrixRecord covariance;
    std::vector<int> covariance_group;          // [1..max(1, covariance_count)]
    std::vector<int> order;                     // same extent; = member_count
    PriorTermRecord prior_terms;
    ModelInterfaceFiles model_files;

    // Work matrix of the prior information (prior_count x adjustable_count,
    // column by column). The reader keeps the coefficients sparse from the
    // start (prior_terms) and leaves this empty, so a model with a prior
    // item per parameter never pays for the dense matrix.
    std::vector<double> jacobian;
};

// The one process-wide model.
ControlData& control_data();

// Releases every array of the model that is still allocated (an array that
// is not allocated is passed over). Scalars and fixed-size arrays keep their
// values. status is set to 0 and never changed: the caller always sees
// success. Safe at any time, also after a failed or partial read and after
// the engine has released some arrays itself.
void deallocate_control_data(int& status);
inline int deallocate_control_data() {
    int status = 0;
    deallocate_control_data(status);
    return status;
}

// Puts the whole model back to its process-start values (releasing every
// array). The program never needs it: it reads one control file per run.
// Tests use it between reads.
void reset_control_data();

// Reads and checks the ORVA control file `file_name` into control_data().
// The engine passes irestart 0, iforward 0, readcov 1, ensemble_mode 1.
// status := 0 on success; 1 on failure, with the reason (line number and
// file name included) in ctx().message. Returns status as well. Sets
// ctx().control_file_name to the first 200 characters of file_name.
// Not re-entrant.
int read_control_file(int& status, int irestart, int iforward, const std::string& file_name,
                      int readcov, int ensemble_mode);

}  // namespace enk
