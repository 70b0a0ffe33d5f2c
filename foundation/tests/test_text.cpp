/*
 * Tests the blank-padded text helpers: trimming, padded equality, 1-based substrings, word
 * finding, hiding quoted blanks, ASCII case folding, name lookup and quoting. Positions are
 * 1-based with inclusive ends, and the output vectors are indexed from 1 with slot 0 unused. Only
 * the blank counts as trailing fill, while a tab is text. find_words, split_line, get_next_word
 * and lower_case are also checked against plain per-character walks over random or exhaustive
 * inputs, so any faster inner loop they use must give exactly the walk's results.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace enk {
namespace {

// HIDDEN_BLANK as a one-character string. hide_quoted_blanks puts it in place of blanks inside
// quotes, and replace_char_by_blank turns it back into a blank.
const std::string H(1, HIDDEN_BLANK);

TEST(TextBasics, TrimmedLengthCountsOnlyBlanksAsFill) {
    EXPECT_EQ(trimmed_length(""), 0);
    EXPECT_EQ(trimmed_length("    "), 0);
    EXPECT_EQ(trimmed_length("ab  "), 2);
    EXPECT_EQ(trimmed_length("ab\t "), 3);  // a trailing TAB is text
    EXPECT_EQ(trim_right(" a b  "), " a b");
}

// Two texts are equal when they match after trailing blanks are ignored. A leading blank or a
// trailing tab still makes them differ.
TEST(TextBasics, EqualityIsBlankPadded) {
    EXPECT_TRUE(text_equal("abc", "abc     "));
    EXPECT_TRUE(text_equal("abc        ", "abc"));
    EXPECT_TRUE(text_equal("", "   "));
    EXPECT_FALSE(text_equal("abc", "abcd"));
    EXPECT_FALSE(text_equal("abc", "abc\t"));
    EXPECT_FALSE(text_equal("abc", " abc"));
}

// substr_pos takes columns a..b inclusive, gives empty text when b < a and fills with blanks past
// the end. pad_to pads or cuts to the exact length.
TEST(TextBasics, SubstrPosIsInclusiveAndPadsPastTheEnd) {
    EXPECT_EQ(substr_pos("abcdef", 2, 4), "bcd");
    EXPECT_EQ(substr_pos("abcdef", 4, 3), "");
    EXPECT_EQ(substr_pos("abc", 2, 5), "bc  ");
    EXPECT_EQ(pad_to("ab", 4), "ab  ");
    EXPECT_EQ(pad_to("abcdef", 3), "abc");
}

// The expected columns of words 1..n, with 0 in a slot where no word was found.
struct SplitCase {
    std::string line;
    int n;
    int status;
    std::vector<int> first;  // from index 1
    std::vector<int> last;
};

// Blanks, tabs and commas delimit words, and a run of them counts as one. When fewer than n words
// are found the status is 1 and the missing slots are 0. The outputs are resized to n + 1 whatever
// size they had before: "a b\t" finds two of the three words asked for.
TEST(SplitLine, Table) {
    const std::vector<SplitCase> cases = {
        {"a,,b", 2, 0, {1, 4}, {1, 4}},
        {"  a b", 2, 0, {3, 5}, {3, 5}},
        {"abc", 2, 1, {1, 0}, {3, 0}},
        {"", 2, 1, {0, 0}, {0, 0}},
        {"     ", 1, 1, {0}, {0}},
        {"a b\t", 3, 1, {1, 3, 0}, {1, 3, 0}},
        {"a b c", 1, 0, {1}, {1}},
        {"\t alpha, beta ,,\tgamma  ", 3, 0, {3, 10, 18}, {7, 13, 22}},
        {"x", 1, 0, {1}, {1}},
    };
    for (const auto& c : cases) {
        std::vector<int> first{99, 99, 99, 99, 99};
        std::vector<int> last{99, 99, 99, 99, 99};
        EXPECT_EQ(split_line(c.n, first, last, c.line), c.status) << "line '" << c.line << "'";
        ASSERT_EQ(first.size(), static_cast<size_t>(c.n) + 1);
        ASSERT_EQ(last.size(), static_cast<size_t>(c.n) + 1);
        for (int j = 1; j <= c.n; ++j) {
            EXPECT_EQ(first[j], c.first[j - 1]) << "line '" << c.line << "' word " << j;
            EXPECT_EQ(last[j], c.last[j - 1]) << "line '" << c.line << "' word " << j;
        }
    }
}

// Even with no words asked for, an all-blank line returns 1.
TEST(SplitLine, ZeroWordsAsked) {
    std::vector<int> first, last;
    EXPECT_EQ(split_line(0, first, last, "a"), 0);
    EXPECT_EQ(split_line(0, first, last, "  "), 1);
}

// Words are found on whole blocks of characters at a time: lines of random
// words and delimiters, of lengths on both sides of the block sizes, must
// split as a walk over the characters splits them.
TEST(SplitLine, AgreesWithACharacterWalk) {
    // Scans only up to the trimmed length. It skips delimiters, records the 1-based first column
    // and the inclusive last column of each word, and stops after n words, returning how many it
    // found.
    auto walk = [](int n, const std::string& line, std::vector<int>& first, std::vector<int>& last) {
        first.assign(static_cast<std::size_t>(n) + 1, 0);
        last.assign(static_cast<std::size_t>(n) + 1, 0);
        const int t = trimmed_length(line);
        auto delimiter = [&](int i) { return line[i] == ' ' || line[i] == '\t' || line[i] == ','; };
        int found = 0;
        int i = 0;
        while (found < n) {
            while (i < t && delimiter(i)) ++i;
            if (i >= t) break;
            first[static_cast<std::size_t>(++found)] = i + 1;
            while (i < t && !delimiter(i)) ++i;
            last[static_cast<std::size_t>(found)] = i;
        }
        return found;
    };
    std::mt19937 random(5);
    // Besides the delimiters, the alphabet holds the hidden blank and two bytes above 127, which
    // are negative where char is signed, so a reader that compares bytes must not take them for
    // delimiters.
    const std::string alphabet = "  \t,abc.-" + H + "\xff\x80";
    for (int round = 0; round < 20000; ++round) {
        // Lengths are mostly under 140, every tenth round under 300, and a quarter of the lines
        // get up to 69 trailing blanks, so the trimmed end falls well before the string's end.
        const std::size_t length = random() % (round % 10 == 0 ? 300 : 140);
        std::string line;
        for (std::size_t k = 0; k < length; ++k) line += alphabet[random() % alphabet.size()];
        if (random() % 4 == 0) line.append(random() % 70, ' ');
        const int n = static_cast<int>(random() % 40);
        std::vector<int> first_expected, last_expected, first, last;
        const int expected = walk(n, line, first_expected, last_expected);
        ASSERT_EQ(find_words(n, first, last, line), expected) << "n " << n << " line '" << line << "'";
        EXPECT_EQ(first, first_expected) << "line '" << line << "'";
        EXPECT_EQ(last, last_expected) << "line '" << line << "'";
        // split_line gives status 1 when fewer words are found than asked for or the line is
        // blank, and 0 otherwise.
        const int status = (expected < n || trimmed_length(line) == 0) ? 1 : 0;
        ASSERT_EQ(split_line(n, first, last, line), status) << "n " << n << " line '" << line << "'";
        EXPECT_EQ(first, first_expected) << "line '" << line << "'";
        EXPECT_EQ(last, last_expected) << "line '" << line << "'";
    }
}

// The search starts after the column in last, skips blanks and tabs, and takes the word up to the
// next blank or tab, end included. When no word is left, first becomes 0 and last keeps the end of
// the previous word.
TEST(GetNextWord, PlainWords) {
    const std::string line = "  ab\tcd  ";
    int first = -1, last = 0;
    EXPECT_EQ(get_next_word(line, first, last, 9, ' '), 0);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 4);
    EXPECT_EQ(get_next_word(line, first, last, 9, ' '), 0);
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 7);
    EXPECT_EQ(get_next_word(line, first, last, 9, ' '), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 7);
}

// The end column cuts the word, so with end 3, "abcdef" gives columns 1..3.
TEST(GetNextWord, WordCutAtEnd) {
    int first = 0, last = 0;
    EXPECT_EQ(get_next_word("abcdef", first, last, 3, ' '), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
}

// A last already at or past the end means there is no word: first becomes 0 and last is left as it
// was.
TEST(GetNextWord, LastAtEndMeansNoWord) {
    int first = 7, last = 5;
    EXPECT_EQ(get_next_word("abcdef", first, last, 5, ' '), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 5);
}

// A word that starts with the delimiter runs to the next delimiter and includes it. With no
// closing delimiter the status is 1 and last is unchanged. A delimiter inside a word does not
// start a quoted word, and a lone delimiter in the end column is unclosed.
TEST(GetNextWord, DelimitedWords) {
    int first = 0, last = 0;
    EXPECT_EQ(get_next_word("'abc def' x", first, last, 11, '\''), 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 9);

    first = 0;
    last = 0;
    EXPECT_EQ(get_next_word(" 'abc def", first, last, 9, '\''), 1);
    EXPECT_EQ(last, 0);

    first = 0;
    last = 0;
    EXPECT_EQ(get_next_word("ab '", first, last, 4, '\'') , 0);  // delimiter only counts first
    EXPECT_EQ(get_next_word("ab '", first, last, 4, '\''), 1);   // a lone delimiter at the end
    EXPECT_EQ(last, 2);
}

// The words and their ends as a walk over the positions finds them, the
// fill past the line's end counting as blanks, for every starting point
// and end, inside the line and past it.
TEST(GetNextWord, AgreesWithAWalkOverThePositions) {
    // 1-based access that reads a blank for any position before column 1 or past the line.
    auto at = [](const std::string& line, int pos) {
        return pos >= 1 && static_cast<std::size_t>(pos) <= line.size() ? line[pos - 1] : ' ';
    };
    auto white = [](char c) { return c == ' ' || c == '\t'; };
    // The rules the walk follows: stop when last >= end. Otherwise start at last + 1, but never
    // before column 1, and skip whitespace. A delimiter starts a word that must close within end.
    // Any other character starts a word that runs to the next blank or tab.
    auto walk = [&](const std::string& line, int& first, int& last, int end, char delimiter) {
        if (last >= end) {
            first = 0;
            return 0;
        }
        int i = std::max(last + 1, 1);
        while (i <= end && white(at(line, i))) ++i;
        if (i > end) {
            first = 0;
            return 0;
        }
        first = i;
        if (at(line, i) == delimiter) {
            if (i == end) return 1;
            for (int k = i + 1; k <= end; ++k) {
                if (at(line, k) == delimiter) {
                    last = k;
                    return 0;
                }
            }
            return 1;
        }
        int k = i + 1;
        while (k <= end && !white(at(line, k))) ++k;
        last = k - 1;
        return 0;
    };
    std::mt19937 random(3);
    const std::string alphabet = "ab \t'\"";
    for (int round = 0; round < 3000; ++round) {
        std::string line;
        const int length = static_cast<int>(random() % 14);
        for (int k = 0; k < length; ++k) line += alphabet[random() % alphabet.size()];
        const char delimiter = random() % 2 == 0 ? '\'' : '"';
        // The end goes from -1 to three past the line and the starting last from -2 to two past
        // it, so both ranges reach before column 1 and beyond the line, where the fill counts as
        // blanks.
        for (int end = -1; end <= length + 3; ++end) {
            for (int start = -2; start <= length + 2; ++start) {
                int first = 77;
                int last = start;
                int first_expected = 77;
                int last_expected = start;
                const int expected = walk(line, first_expected, last_expected, end, delimiter);
                ASSERT_EQ(get_next_word(line, first, last, end, delimiter), expected)
                    << "'" << line << "' from " << start << " to " << end;
                EXPECT_EQ(first, first_expected) << "'" << line << "' from " << start << " to " << end;
                EXPECT_EQ(last, last_expected) << "'" << line << "' from " << start << " to " << end;
            }
        }
    }
}

// Both quote characters turn into blanks, and blanks between them become H. Either quote closes a
// quote opened by the other. An unclosed quote hides blanks only up to the trimmed length. Tabs
// inside quotes are left as they are.
TEST(HideQuotedBlanks, Table) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"x 'a b' y", "x  a" + H + "b  y"},
        {"''", "  "},
        {"'a b\"", " a" + H + "b "},
        {"'a b c", " a" + H + "b" + H + "c"},
        {"'a b c   ", " a" + H + "b" + H + "c   "},
        {"no quotes here", "no quotes here"},
        {"a'b c'd", "a b" + H + "c d"},
        {"'a\tb' \"c d\"", " a\tb   c" + H + "d "},
        {"x '", "x  "},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        hide_quoted_blanks(s);
        EXPECT_EQ(s, c.out) << "input '" << c.in << "'";
    }
}

// Only A-Z and a-z change. The hidden blank, digits, punctuation and bytes above 127 come through
// untouched.
TEST(CaseFolding, OnlyAsciiLettersWithinTrimmedLength) {
    std::string s = "ABC-Z9" + H + "\xC4\xE4" + "aZ";
    lower_case(s);
    EXPECT_EQ(s, "abc-z9" + H + "\xC4\xE4" + "az");
    upper_case(s);
    EXPECT_EQ(s, "ABC-Z9" + H + "\xC4\xE4" + "AZ");
}

// Folding goes several bytes at a time: every byte value, at every offset of
// texts long and short, with the trimmed length ending anywhere, must come
// out as the one-byte-at-a-time rule gives it.
TEST(CaseFolding, EveryByteAtEveryPosition) {
    // The one-byte rule: letters are lowered only within the trimmed length.
    auto folded = [](std::string s) {
        const std::size_t t = static_cast<std::size_t>(trimmed_length(s));
        for (std::size_t i = 0; i < t; ++i) {
            if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
        }
        return s;
    };
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t length = 1; length <= 19; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                // Zero, one or nine trailing blanks move the trimmed end relative to the end of
                // the string.
                for (std::size_t blanks : {0, 1, 9}) {
                    std::string s(length, 'Q');
                    s[at] = static_cast<char>(byte);
                    s.append(blanks, ' ');
                    const std::string expected = folded(s);
                    lower_case(s);
                    ASSERT_EQ(s, expected) << "byte " << byte << " at " << at << " of " << length;
                }
            }
        }
    }
}

// Only the hidden blanks within the trimmed length are replaced. The blanks already at the end
// stay.
TEST(ReplaceCharByBlank, WithinTrimmedLength) {
    std::string s = "a" + H + "b" + H + "  ";
    replace_char_by_blank(s, HIDDEN_BLANK);
    EXPECT_EQ(s, "a b   ");
}

// Leading blanks and tabs are removed and the text is padded with blanks on the right to its old
// length: "\t  12" has five characters, and so does "12   ".
TEST(ShiftLeft, Table) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"\t  12", "12   "},
        {"    ", "    "},
        {"", ""},
        {"ab  ", "ab  "},
        {"  a\tb ", "a\tb   "},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        shift_left(s);
        EXPECT_EQ(s, c.out) << "input '" << c.in << "'";
    }
}

// Names are 1-based, and matching ignores case and trailing blanks. The key is lowered in place
// and a hit stores its index in hint. Both failure cases return 1: the out-of-range hint 7 comes
// back as 1, and the valid hint 3 is left as 3.
TEST(FindName, HintAndOrder) {
    const std::vector<std::string> names = {"", "a", "b", "c"};
    int hint = 0;
    std::string key = "C";
    EXPECT_EQ(find_name(3, hint, names, key), 0);
    EXPECT_EQ(hint, 3);
    EXPECT_EQ(key, "c");

    hint = 2;
    key = "a";
    EXPECT_EQ(find_name(3, hint, names, key), 0);
    EXPECT_EQ(hint, 1);

    hint = 2;
    key = "b   ";
    EXPECT_EQ(find_name(3, hint, names, key), 0);
    EXPECT_EQ(hint, 2);

    hint = 7;
    key = "zz";
    EXPECT_EQ(find_name(3, hint, names, key), 1);
    EXPECT_EQ(hint, 1);

    hint = 3;
    key = "q";
    EXPECT_EQ(find_name(3, hint, names, key), 1);
    EXPECT_EQ(hint, 3);
}

// From hint 2 the forward search reaches the x at 3 first. From hint 4 the forward part holds only
// z, so the backward search finds 3 before it could reach 1.
TEST(FindName, DuplicatesFoundInSearchOrder) {
    // Forward from the hint first, then backward.
    const std::vector<std::string> names = {"", "x", "y", "x", "z"};
    int hint = 2;
    std::string key = "X";
    EXPECT_EQ(find_name(4, hint, names, key), 0);
    EXPECT_EQ(hint, 3);
    hint = 4;
    key = "x";
    EXPECT_EQ(find_name(4, hint, names, key), 0);
    EXPECT_EQ(hint, 3);
}

// The stored names carry trailing blanks, and the key is in upper case, yet they still match.
TEST(FindName, BlankPaddedStoredNames) {
    const std::vector<std::string> names = {"", "par1        ", "par2        "};
    int hint = 1;
    std::string key = "PAR2";
    EXPECT_EQ(find_name(2, hint, names, key), 0);
    EXPECT_EQ(hint, 2);
}

// Trailing blanks are removed first. Quotes are added only when a blank is left, inside or
// leading, and all-blank text gives empty text.
TEST(QuoteIfBlank, Table) {
    EXPECT_EQ(quote_if_blank("my file"), "\"my file\"");
    EXPECT_EQ(quote_if_blank("my file   "), "\"my file\"");
    EXPECT_EQ(quote_if_blank("file"), "file");
    EXPECT_EQ(quote_if_blank("file   "), "file");
    EXPECT_EQ(quote_if_blank(" file"), "\" file\"");
    EXPECT_EQ(quote_if_blank("    "), "");
}

// Words go into slots 1..n with their quotes removed, and a quote inside a word ends that word.
// When there are fewer than n words the status is 1 and the slots left over are empty.
TEST(SplitQuotedWords, QuotedWordsKeepTheirBlanks) {
    std::vector<std::string> words;
    EXPECT_EQ(split_quoted_words(3, words, "model.exe 'my input.dat' out"), 0);
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[1], "model.exe");
    EXPECT_EQ(words[2], "my input.dat");
    EXPECT_EQ(words[3], "out");

    EXPECT_EQ(split_quoted_words(3, words, "a'b c'd"), 0);
    EXPECT_EQ(words[1], "a");
    EXPECT_EQ(words[2], "b c");
    EXPECT_EQ(words[3], "d");

    EXPECT_EQ(split_quoted_words(3, words, "\"x  y\" z"), 1);
    EXPECT_EQ(words[1], "x  y");
    EXPECT_EQ(words[2], "z");
    EXPECT_EQ(words[3], "");
}

}  // namespace
}  // namespace enk
