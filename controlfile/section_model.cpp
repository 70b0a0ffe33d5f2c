// "* model command line" and the model input/output files, stored only:
// the agents write the model's input files and read its outputs.
#include <algorithm>

#include "controlfile/reader_sections.h"
#include "foundation/text.h"

namespace enk {

namespace {

// Finds the command-line header, then reads exactly NUMCOM commands. Physical lines are read
// directly: a negative return code is end of file and a positive one is a read error.
int read_model_commands(ReaderState& st) {
    ControlData& cd = control_data();
    if (find_section_header(st, "* model command line") != 0) return 1;
    std::string raw;
    for (int k = 1; k <= cd.dims.NUMCOM; ++k) {
        std::string command;
        for (;;) {
            int rc = read_physical_line(st, raw);
            if (rc < 0) return fail_unexpected_end(st);
            if (rc > 0) return fail_read_error(st);
            // The line goes into a 200-character field first; the comment
            // rule works on what the field holds.
            command = raw.substr(0, std::min<std::size_t>(raw.size(), MODEL_FILE_NAME_LENGTH));
            // Lines that strip_comment_line does not return 0 for are skipped, and the loop moves
            // on to the next physical line.
            if (strip_comment_line(command) == 0) break;
        }
        // A command containing "* mod" is refused, so a section header reached before NUMCOM
        // commands have been read is not stored as a command.
        if (command.find("* mod") != std::string::npos) return fail_illegal_entry(st);
        cd.model_files.model_command.push_back(trim_right(command));
    }
    return 0;
}

// A model input or output line: two file names, quotes allowed, case kept.
int read_file_pair(ReaderState& st, std::string& first, std::string& second) {
    if (read_next_data_line(st) != 0) return 1;
    std::string line = line_buffer();
    hide_quoted_blanks(line);
    // Both names are required. Words past the second are not split.
    if (split_words(st, 2, line) != 0) return fail_insufficient_entries(st);
    for (int k = 1; k <= 2; ++k) {
        std::string word = word_text(st, line, k);
        if (word.size() > static_cast<std::size_t>(MODEL_FILE_NAME_LENGTH)) {
            word.resize(MODEL_FILE_NAME_LENGTH);
        }
        replace_char_by_blank(word, HIDDEN_BLANK);
        (k == 1 ? first : second) = trim_right(word);
    }
    return 0;
}

int read_model_files(ReaderState& st) {
    ControlData& cd = control_data();
    ModelInterfaceFiles& mf = cd.model_files;
    if (find_section_header(st, "* model input") != 0) {
        return fail("Cannot find \"* model input(/output)\" section in file " + file_text(st) + ".");
    }
    // A header without "/output" means the output pairs have their own "* model output" header.
    // With "* model input/output", both lists follow the one header.
    const bool separate = line_buffer().find("/output") == std::string::npos;
    std::string first;
    std::string second;
    // Each pair holds a template file and then the model input file it produces.
    for (int k = 1; k <= cd.dims.template_count; ++k) {
        if (read_file_pair(st, first, second) != 0) return 1;
        mf.template_file.push_back(first);
        mf.model_input_file.push_back(second);
    }
    if (separate) {
        if (read_next_data_line_lower(st) != 0) return 1;
        // The header line is lower-cased and trimmed before the exact comparison.
        if (trim_right(line_buffer()) != "* model output") {
            return fail("\"* model output\" section header expected at line " + line_text(st) +
                        " of file " + file_text(st) + ".");
        }
    }
    // Each pair holds an instruction file and then the model output file it reads.
    for (int k = 1; k <= cd.dims.instruction_count; ++k) {
        if (read_file_pair(st, first, second) != 0) return 1;
        mf.instruction_file.push_back(first);
        mf.model_output_file.push_back(second);
    }
    return 0;
}

// These checks apply only when iforward is nonzero. irestart 5 is the "/i" switch named in the
// message.
int forward_run_checks(const ReaderState& st) {
    const ControlData& cd = control_data();
    if (st.iforward == 0) return 0;
    if (cd.settings.svd_assist == 1) {
        return fail("ORVA cannot be run with the \"/f\" switch if it is undertaking SVD-assisted "
                    "parameter estimation.");
    }
    if (cd.dims.NUMCOM > 1) {
        return fail("If multiple model command lines are employed ORVA cannot be run using the "
                    "\"/f\" switch.");
    }
    if (cd.settings.ORVAMODE == 4) {
        return fail("ORVA cannot be run using the \"/f\" switch if ORVAMODE is set to \"pareto\".");
    }
    if (cd.run_management.OBSREREF != 0) {
        return fail("ORVA cannot be run using the \"/f\" switch if observation re-referencing "
                    "functionality is implemented.");
    }
    if (st.irestart == 5) {
        return fail("ORVA cannot be run with both the \"/i\" and \"/f\" switches.");
    }
    return 0;
}

}  // namespace

// Commands are read first, then file pairs, then the forward-run checks. The first failure stops
// the sequence.
int read_model_sections(ReaderState& st) {
    if (read_model_commands(st) != 0) return 1;
    if (read_model_files(st) != 0) return 1;
    return forward_run_checks(st);
}

}  // namespace enk
