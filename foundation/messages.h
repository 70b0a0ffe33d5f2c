// The numbered error messages shared by the whole system.
#pragma once

#include <string>

namespace enk {

// Name of the last file whose deletion failed; blank until then.
std::string& current_file_name();

// Builds the text of message `number` with count arguments (0..3, each cut
// at 200 characters, trailing blanks removed, an all-blank argument giving
// one blank) into the shared message (ctx().message). Cannot fail: an
// unknown number gives the "Pertinent error message not in error message
// list..." text.
void format_error_message(int number, int count, const std::string* args);

// Builds the arguments by kind (0..7) and formats the message:
//   0,5 none; 1 text1 (current file name when blank); 2,4 line, text2
//   (current file name when blank); 3 text1, line, text2 (ditto);
//   6 text2 (ditto); 7 text1, text2, current file name.
void report_error(int number, int kind, const std::string& text1, int line, const std::string& text2);
inline void report_error(int number, int kind, const std::string& text1) {
    report_error(number, kind, text1, 0, std::string());
}

// The raw template of a message (with its <1>..<3> slots and without the
// leading blank), or an empty string when the number has no entry.
std::string message_template(int number);

}  // namespace enk
