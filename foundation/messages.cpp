/*
 * Turns a message number and up to three argument texts into the program's current message, passed
 * to set_message. A fixed table pairs each number with a template whose <1>, <2> and <3> slots
 * take the arguments. format_error_message looks up the template, fills its slots in one pass with
 * arguments cut to 200 characters, strips leading blanks and hands the text on. report_error sits
 * in front of it: its kind code decides which of two texts and a line number go into which slot,
 * and a blank file text is replaced by the name kept in current_file_name(). An unknown number, or
 * arguments that do not match the template's slots, produce a fallback text that shows the number
 * in a 4-column field.
 */
#include "messages.h"

#include <cstddef>

#include "context.h"
#include "format.h"
#include "numbers.h"
#include "text.h"

namespace enk {

namespace {

// One table row: the message number and a pointer to its template, a string literal that lives for
// the whole run.
struct MessageEntry {
    int number;
    const char* text;
};

// The numbered messages, ascending. Texts are the system's own words and are
// compared byte for byte from outside: keep them exactly as they are, double
// blanks and spelling included. <1>, <2> and <3> are the argument slots.
constexpr MessageEntry kMessages[] = {
    {1, "Cannot open file <1>."},
    {2, "Error reading line <1> of file <2>: incorrect data type or data missing."},
    {3, "Unexpected end to file <1>: data missing."},
    {4, "Cannot take log of zero or negative parameter value. Check dataset using ORVACHEK."},
    {5, "Command line argument should provide filename base for current case."},
    {6, "Cannot open file <1> for output."},
    {7, "Cannot reopen file <1> to continue ORVA run record."},
    {8, "Error reading file ORVA.HLT. Dont know whether to continue execution or not."},
    {9, "Cannot allocate sufficient memory for least squares optimization."},
    {10, "Error writing to file <1>."},
    {11, "Unrecognized parameter transformation/tied/fixed information (`<1>`): line <2> of file <3>."},
    {12, "Unrecognized parameter change limit type (`<1>`): line <2> of file <3>."},
    {13, "Unrecognized parameter name (`<1>`): line <2> of file <3>."},
    {14, "Parameter cannot be tied to itself: line <1> of file <2>."},
    {15, "Unknown parameter group (`<1>`): line <2> of file <3>."},
    {16, "Unrecognized derivative information (`<1>`): line <2> of file <3>."},
    {17, "Parameter `<1>` assigned a scale value of zero: line <2> of file <3>."},
    {18, "Parameter group `none` is reserved for some fixed and tied parameters. No information can be provided for this group: line <1> of file <2>."},
    {19, "Cannot restart: a ORVA input file has been altered since saving restart data."},
    {20, "Only fixed or tied parameters can belong to parameter group `none`: line <1> of file <2>."},
    {21, "Improper command line syntax."},
    {22, "Cannot open file <1> to read restart data."},
    {23, "Error reading file <1> to obtain restart data. Have you altered any ORVA input files since previous run was halted?"},
    {24, "Unexpected end to file <1> holding restart data. Have you altered any ORVA input files since previous run was halted?"},
    {25, "Cannot open file <1> to record restart data."},
    {26, "Cannot write data to run record file."},
    {27, "Cannot open file <1> to recommence ORVA run record."},
    {28, "Cannot restart: ORVA_KV was not instructed to record restart file on previous run."},
    {29, "Cannot restart: previous ORVA_KV run was not halted prematurely."},
    {30, "Error writing parameter `<1>` to model input file(s): internal error type 1"},
    {31, "Error writing parameter `<1>` to model input file(s): internal error type 2"},
    {32, "Error writing parameter `<1>` to model input file(s): internal error type 3 or 4"},
    {33, "Unbalanced parameter delimiter at line <1> of template file <2>."},
    {34, "Error writing parameter `<1>` to model input file(s): exponent too large or small for single precision protocol."},
    {35, "Error writing parameter `<1>` to model input file(s): exponent too large or small for double precision protocol or parameter value is NaN."},
    {36, "Error writing parameter `<1>` to model input file(s). Template field width too small to represent current value; Number too large to fit, or too small to be represented with any precision."},
    {37, "Cannot open model input template file <1>."},
    {38, "Cannot open model input file <1> to update parameter values."},
    {39, "Parameter space less than 3 characters wide: line <1> of template file <2>."},
    {40, "Third line of file <1> must read `restart` or `norestart`."},
    {41, "Cannot swap DAZUDE out of memory to run model."},
    {42, "No entry for DERIVTYP on third line of file <1>."},
    {43, "Unrecognised parameter precision type (`<1>`): line <2> of file <3>."},
    {44, "Unrecognised decimal point indicator (`<1>`): line <2> of file <3>."},
    {45, "Observation `<1>` not referenced in any instruction file."},
    {46, "Parameter cannot be tied to fixed or tied parameter: line <1> of file <2>."},
    {47, "Blank parameter space: line <1> of template file <2>."},
    {48, "Parameter `<1>` is not a tied parameter: line <2> of file <3>."},
    {50, "Parameter `<1>` not cited in ORVA control file: line <2> of template file <3>."},
    {52, "Unable to write model input file <1>: disk full?"},
    {64, "Cannot interpret instruction for reading model output file. Instruction line follows -"},
    {65, "Cannot open model output file <1>."},
    {66, "Unexpected end to model output file <1>. Instruction line follows -"},
    {67, "Unable to find secondary marker: line <1> of model output file <2>. Instruction line follows -"},
    {68, "Missing marker delimiter. Instruction line follows -"},
    {69, "Unable to find requested whitespace or whitespace precedes end of line: line <1> of model output file <2>. Instruction line follows -"},
    {70, "Tab moves beyond end of line:  line <1> of model output file <2>. Instruction line follows -"},
    {71, "Varying one or more parameters has no affect on model output. Try changing initial parameter value(s), increasing derivative increment(s), or holding the insensitive parameter(s) fixed."},
    {72, "Continuation character must be first instruction on line. Instruction line follows -"},
    {73, "First instruction line in file cannot start with continuation character. Instruction line follows -"},
    {74, "Cannot read tab position. Instruction line follows -"},
    {75, "Cannot read line advance item. Instruction line follows -"},
    {78, "Cannot open instruction file <1>."},
    {81, "Backwards move to tab position: line <1> of model output file <2>. Instruction line follows -"},
    {82, "Error reading observation `<1>`: line <2> of model output file <3>."},
    {84, "Observation name `<1>` from instruction set not cited in ORVA control file. Instruction line follows -"},
    {88, "Cannot find observation `<1>`: line <2> of model output file <3>."},
    {90, "Parameter `<1>` not referenced in any template file."},
    {92, "File <1> does not have correct template file header."},
    {93, "File <1> does not have correct instruction file header."},
    {94, "Incorrect parameter name or improper syntax in prior information: line <1> of file <2>."},
    {95, "Parameter cited in prior information is fixed or tied: parameter `<1>` on line <2> of file <3>."},
    {96, "Log-transformed parameter referenced as untransformed in prior information: parameter `<1>` on line <2> of file <3>."},
    {97, "Untransformed parameter referenced as log-transformed in prior information: parameter `<1>` on line <2> of file <3>."},
    {98, "Error reading prior information: line <1> of file <2>."},
    {101, "Cannot calculate derivative for parameter `<1>`: increment calculated as fraction of maximum parameter in group, which is zero. No increment lower limit provided."},
    {102, "Cannot calculate derivative for parameter `<1>`: log-transformed parameter is zero or negative."},
    {103, "Cannot calculate derivative for parameter `<1>`: parameter zero so increment (calculated as fraction of parameter) is zero. No increment lower limit provided."},
    {105, "Cannot calculate derivative for parameter `<1>`: parameter increment zero to precision allowed by parameter template field width."},
    {106, "Internal error in calculating derivative of parameter `<1>`. Check all parameter input data with ORVACHEK."},
    {107, "Cannot calculate derivative for parameter `<1>`: increase increment because of limited precision allowed by parameter field width on model input file."},
    {108, "Error writing parameter `<1>` lower or upper bound: internal error type 1"},
    {109, "Error writing parameter `<1>` lower or upper bound: internal error type 2"},
    {110, "Error writing parameter `<1>` lower or upper bound: internal error type 3"},
    {112, "Error writing parameter `<1>` lower or upper bound: exponent too large or small for single precision protocol."},
    {113, "Error writing parameter `<1>` lower or upper bound: exponent too large or small for double precision protocol."},
    {114, "Error writing parameter `<1>` lower or upper bound. Template field width too small to represent value; number too large to fit, or too small to be represented with any precision."},
    {115, "Error re-reading ORVA control file."},
    {116, "Cannot write to run manager record file <1>."},
    {117, "Cannot open run manager file <1>."},
    {118, "Cannot communicate with file <1>."},
    {123, "No slaves are alive. Start at least one slave then restart ORVA."},
    {124, "Cannot close file <1>."},
    {125, "Cannot delete file <1>."},
    {126, "Improper switch - `<1>`."},
    {127, "Jacobian matrix stored in file <1> is not current."},
    {128, "Cannot write data to sensitivity record file."},
    {129, "Unable to read Jacobian matrix from file <1>."},
    {130, "Cannot proceed: all parameters either fixed, frozen or held."},
    {131, "Cannot open file <1> to read Jacobian matrix."},
    {132, "Unrecognized observation group (`<1>`): line <2> of file <3>."},
    {133, "Cannot write data to residuals results file."},
    {134, "Error in predictive analyser dataset - check with ORVACHEK."},
    {135, "Observation group `predict` not found in `* observation groups` section of ORVA control file <1>."},
    {136, "No observation belongs to group `predict` in `* observation data` section of ORVA control file <1>."},
    {137, "Only one observation can belong to group `predict` in `* observation data` section of ORVA control file <1>."},
    {138, "Cannot restart: previous ORVA run was in predictive analysis mode."},
    {139, "Cannot restart: previous ORVA run was in parameter estimation mode."},
    {140, "ORVAMODE must be `estimation`, `prediction` or `regularisation`  on line 3 of file <1>"},
    {141, "MODPRED must be `together` or `separate` on line 3 of file <1>"},
    {142, "DERIVMOD must be `supplied` or `difference` on line 3 of file <1>"},
    {143, "DERIVPRED must be `supplied` or `difference` on line 3 of file <1>"},
    {144, "Cannot write data to observation sensitivity file."},
    {145, "A regularisation group was not found in `* observation groups` section of ORVA control file <1>."},
    {146, "No members of any regularisation group found in ORVA control file <1>."},
    {147, "All observations belonging to regularisation groups have weights of zero in ORVA control file <1>."},
    {148, "Cannot restart: previous ORVA_KV run was in regularisation mode."},
    {149, "Cannot restart: previous ORVA_KV run was not in regularisation mode."},
    {150, "Cannot find `* model command line` section of ORVA control file <1>."},
    {151, "Error reading line <1> of file <2>: DERCOM value out of bounds."},
    {152, "Cannot open external derivatives file <1>. Did derivatives model run correctly?"},
    {153, "Error reading external derivatives file <1>."},
    {154, "Unexpected end to derivatives file <1>."},
    {155, "Derivative for observation `<1>` with respect to parameter `<2>` expected  in derivatives file <3>."},
    {156, "If a derivative is supplied for a parent parameter it must also be supplied for a tied parameter in file <1>."},
    {157, "Error reading line <1> of file <2>: `* derivatives command line` expected."},
    {158, "Parallel ORVA cannot be used if there are multiple model command lines."},
    {159, "Parallel ORVA cannot be used if derivatives are supplied externally."},
    {160, "Error reading line <1> of file <2>: unexpected `* model input/output` section."},
    {161, "Cannot open ORVA message file <1> for output."},
    {162, "Cannot write to ORVA message file orva.pmm."},
    {163, "Prediction must be final observation when ORVA is run in predictive  analysis mode and JACFILE is set to 1."},
    {164, "Incorrect NPAR or NOBS value on first line of derivatives file <1>."},
    {165, "Cannot open covariance matrix file <1>."},
    {166, "Error encountered in reading covariance matrix file <1>."},
    {167, "Unexpected end encountered to covariance matrix file <1>."},
    {168, "File <1> contains illegal covariance matrix."},
    {169, "Cannot calc eigenvalues of covariance matrix supplied for obs grp \"<1>\"."},
    {170, "If a covariance matrix is supplied, then an observation group can pertain to observations or prior information, but not both."},
    {171, "A covariance matrix must not be supplied for observation group \"predict\" when ORVA is run in predictive analysis mode."},
    {172, "Both PHIMLIM and PHIMACCEPT must be positive in regularisation section of ORVA control file."},
    {173, "FRACPHIM must be less than 1.0 in regularisation section of ORVA control file."},
    {174, "ORVA control file has an \"automatic user intervention\" section but no value has been supplied for DOAUI variable in \"control data\" section."},
    {175, "DOAUI variable has been set to \"aui\" in ORVA control file. However automatic user intervention can only be done in \"parameter estimation\" mode."},
    {176, "IREGADJ variable must be 0, 1 or 2 in regularisation section of ORVA  control file."},
    {177, "Memory saver cannot be used unless ORVA compiled with ALLOC switch."},
    {178, "CG solver cannot be used unless memory conservation is operative."},
    {179, "Cannot write data to solver record file."},
    {180, "If CG solver is used, values must be supplied for CGRTOL and CGITNLIM."},
    {181, "MAXCOMPDIM must be set larger in ORVA control file for greater data storage capacity. Restart with /s or /d switch if appropriate."},
    {182, "Jacobian matrix compression cannot be activated if any observation covariance  matrices are supplied."},
    {183, "Jacobian matrix compression setting is different in this ORVA run from that  in previous ORVA run."},
    {184, "Data error on first line of derivatives file <1>."},
    {185, "\"/s\" switch can only be used for restart with Parallel ORVA."},
    {186, "An \"iw_\" parameter must not be cited in a template file."},
    {187, "Cannot open file <1> to write resolution data."},
    {188, "There are no active slaves left."},
};

// The entry count comes from the array itself; the static_assert makes the build fail unless the
// table holds exactly 157 entries, so adding or removing a row also means updating this number.
constexpr std::size_t kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);
static_assert(kMessageCount == 157, "the message table has 157 entries");

// Limit on argument length, used both when an argument is put into its slot and when report_error
// decides whether a file text is blank.
constexpr std::size_t kArgumentLength = 200;

// Linear scan, so the search does not depend on the table being sorted, and the first row with the
// number wins. Numbers in the gaps of the table, such as 49 or 189, give nullptr.
const char* find_template(int number) {
    for (const MessageEntry& e : kMessages) {
        if (e.number == number) return e.text;
    }
    return nullptr;
}

// An argument as it goes into its slot: first 200 characters, trailing
// blanks removed, one blank when nothing is left.
std::string slot_text(const std::string& arg) {
    // The text is cut to 200 characters before trimming, so an argument of 250 characters whose
    // first 200 are blanks ends up as a single blank, even if later characters are not blank.
    std::string a = trim_right(arg.size() > kArgumentLength ? arg.substr(0, kArgumentLength) : arg);
    // The single blank keeps the slot visible: an empty file name in message 1 gives "Cannot open
    // file  ." with two blanks before the point.
    return a.empty() ? std::string(" ") : a;
}

// Fills the slots <1>..<count> of the template in one pass over the template
// (so an argument that itself contains "<2>" is never filled again). Returns
// false when the slots of the template do not match count.
bool fill_template(const std::string& tpl, int count, const std::string* args, std::string& out) {
    // The output is rebuilt from scratch, so when this returns false it may hold a partly filled
    // text, which the caller discards.
    out.clear();
    // Indexed by slot number 1..3; element 0 is never used.
    bool used[4] = {false, false, false, false};
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        // A slot is exactly three characters: '<', a digit 1 to 3, '>'. The bounds test comes
        // first so the last two characters of the template are never read past its end. "<4>",
        // "<12>" and a lone '<' are copied as ordinary text.
        if (tpl[i] == '<' && i + 2 < tpl.size() && tpl[i + 2] == '>' && tpl[i + 1] >= '1' &&
            tpl[i + 1] <= '3') {
            int k = tpl[i + 1] - '0';
            // A slot numbered above count has no argument, and a slot seen a second time would
            // need the same argument twice; both make the whole fill fail.
            if (k > count || used[k]) return false;
            used[k] = true;
            out += slot_text(args[k - 1]);
            // Together with the loop's ++i this skips the three characters of the slot. The
            // argument text is appended to out and is never scanned, so a "<2>" inside an argument
            // stays as it is.
            i += 2;
        } else {
            out += tpl[i];
        }
    }
    // Each argument must have found its slot. Message 14 has only <1> and <2>, so a call with
    // count 3 fails here, while a call with count 1 has already failed at <2>.
    for (int k = 1; k <= count; ++k) {
        if (!used[k]) return false;
    }
    return true;
}

}  // namespace

// Function-local static: it is created empty on first use and shared by every caller. The
// reference lets callers assign the current file name, and report_error reads it as the fallback
// for blank file texts.
std::string& current_file_name() {
    static std::string name;
    return name;
}

// The raw template, slots unfilled; an empty string when the number is not in the table.
std::string message_template(int number) {
    const char* t = find_template(number);
    return t ? std::string(t) : std::string();
}

// args must point to at least count strings when count is 1 to 3; the text is never returned, only
// passed to set_message.
void format_error_message(int number, int count, const std::string* args) {
    const char* tpl = find_template(number);
    if (tpl == nullptr) {
        // The number goes into a 4-column field: 189 gives "Error number = 189", while a number of
        // five or more characters comes out as "****".
        set_message("Pertinent error message not in error message list; please contact programmer. Error number =" +
                    fmt_i(number, 4));
        return;
    }
    // A count outside 0..3, or a positive count without an argument array, is marked -1 so that
    // fill_template is never called with it.
    if (count < 0 || count > 3 || (count > 0 && args == nullptr)) count = -1;
    std::string filled;
    // Count 0 is valid only for a template with no slots. For example, message 14 called with
    // count 0 fails at its first slot and yields "Error writing error message  14: contact
    // programmer.".
    if (count < 0 || !fill_template(tpl, count, args, filled)) {
        set_message("Error writing error message" + fmt_i(number, 4) + ": contact programmer.");
        return;
    }
    // Leading blanks are dropped; a text made only of blanks becomes an empty message.
    std::size_t first = filled.find_first_not_of(' ');
    set_message(first == std::string::npos ? std::string() : filled.substr(first));
    // A failed write (messages 10 and 26) leaves the run record where it is:
    // moving it back would let the clean-up's lines overwrite its last lines.
}

// kind chooses the slot layout; line is used only by kinds 2, 3 and 4. Templates are not checked
// against kind here, so a kind whose slot count differs from the template's ends in the fallback
// text.
void report_error(int number, int kind, const std::string& text1, int line, const std::string& text2) {
    // Only the first 200 characters of a text are used, so a text whose
    // first 200 are blank counts as blank.
    auto or_current = [](const std::string& t) {
        // Only the blank test uses the cut text. A text that is not blank is returned whole and is
        // cut to 200 characters later, when it is put into its slot.
        return trimmed_length(t.substr(0, kArgumentLength)) == 0 ? current_file_name() : t;
    };
    std::string args[3];
    int count = 0;
    switch (kind) {
        // Kind 1: text1 is the only argument, for example a file name; text2 and line are ignored.
        case 1:
            args[0] = or_current(text1);
            count = 1;
            break;
        // Kinds 2 and 4 share one layout: the line number in slot 1 and the file, taken from
        // text2, in slot 2; text1 is ignored.
        case 2:
        case 4:
            args[0] = write_int_to_text(line, 10);
            args[1] = or_current(text2);
            count = 2;
            break;
        case 3:
            // text1 goes in unchanged, even when blank, because it is a name such as a parameter
            // and not a file. A blank text1 ends up as one blank in slot 1.
            args[0] = text1;
            args[1] = write_int_to_text(line, 10);
            args[2] = or_current(text2);
            count = 3;
            break;
        // Kind 6 takes its single argument from text2, not text1.
        case 6:
            args[0] = or_current(text2);
            count = 1;
            break;
        // Kind 7 uses both texts as given, with no fallback, and always puts the current file name
        // in slot 3, for example in message 155: the observation, the parameter, then the
        // derivatives file.
        case 7:
            args[0] = text1;
            args[1] = text2;
            args[2] = current_file_name();
            count = 3;
            break;
        // Count 0 matches only templates without slots; any other template then produces the
        // fallback text.
        default:  // 0, 5, and kinds outside 0..7
            count = 0;
            break;
    }
    // The array always has three elements; count tells format_error_message how many of them it
    // may read.
    format_error_message(number, count, args);
}

}  // namespace enk
