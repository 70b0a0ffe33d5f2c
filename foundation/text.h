// Text utilities: splitting lines into words, quoted words, case folding,
// name lookup.
//
// Conventions of every foundation routine:
//  - A text is a std::string; its "declared length" is size(). Trailing
//    blanks are fill: two texts are equal when they are equal after the
//    shorter is padded with blanks (see text_equal).
//  - Character positions are counted from 1, as in the messages the system
//    writes ("line 3, column 7"); a word is the inclusive range first..last.
//  - Arrays that hold one entry per numbered item (words, names) are sized
//    n + 1 and index 0 is unused.
//  - Routines that can fail return an int status: 0 success, 1 failure.
//  - Bytes are compared as unsigned char.
#pragma once

#include <string>
#include <vector>

namespace enk {

// Stands for a blank inside a quoted word while a line is split.
constexpr char HIDDEN_BLANK = static_cast<char>(211);

// Position of the last character that is not a blank (code 32); 0 when the
// text is all blanks. A trailing TAB counts as text.
int trimmed_length(const std::string& text);
// The text without its trailing blanks.
std::string trim_right(const std::string& text);
// Blank-padded equality.
bool text_equal(const std::string& a, const std::string& b);
// line(first..last), 1-based inclusive; empty when first > last.
std::string substr_pos(const std::string& line, int first, int last);
// The text padded with blanks or cut to exactly n characters.
std::string pad_to(const std::string& text, int n);

// The first n words of the line; delimiters are blank, TAB and comma, a run
// of delimiters counts as one. first and last are resized to n + 1 and
// filled from index 1. Status 1 when the line is blank or holds fewer than
// n words (the words found stay in first/last).
int split_line(int n, std::vector<int>& first, std::vector<int>& last, const std::string& line);

// The words of the line up to the n-th, as split_line finds them; returns
// how many it found (at most n). first and last are resized to n + 1, the
// entries past the words found are 0. For the lines of which a file holds
// many: one pass, and no status to work out.
int find_words(int n, std::vector<int>& first, std::vector<int>& last, const std::string& line);

// The next word after position last, up to position end (blank and TAB are
// white space). first := 0 when there is none. A word that starts with the
// delimiter runs to the next delimiter (both included); status 1 when it is
// not closed (last unchanged).
int get_next_word(const std::string& line, int& first, int& last, int end, char delimiter);

// Blanks inside single or double quotes become HIDDEN_BLANK; the quotes
// become blanks.
void hide_quoted_blanks(std::string& line);
// Every occurrence of c within the trimmed length becomes a blank.
void replace_char_by_blank(std::string& text, char c);
// Fold A-Z / a-z within the trimmed length; other bytes unchanged.
void lower_case(std::string& text);
void upper_case(std::string& text);
// Leading blanks and TABs removed; the text keeps its length (blanks added
// at the end).
void shift_left(std::string& text);

// Looks key up in names[1..n] (stored in lower case, without trailing
// blanks or blank-padded: comparison is blank-padded). The key is folded to
// lower case in place. The search starts at hint (1 when out of range),
// runs forward to n, then backward from hint - 1 to 1. Found: hint := index,
// status 0. Not found: status 1.
int find_name(int n, int& hint, const std::vector<std::string>& names, std::string& key);

// The source without trailing blanks, in double quotes when it holds a
// blank (a leading one included).
std::string quote_if_blank(const std::string& source);

// Convenience for the quoting convention of the line readers: the words of
// a line with quoted words kept whole (hide_quoted_blanks, split_line,
// copy, restore blanks, left-adjust). Status as split_line; words is
// resized to n + 1 and filled from 1 with the words found.
int split_quoted_words(int n, std::vector<std::string>& words, const std::string& line);

}  // namespace enk
