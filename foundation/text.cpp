#include "text.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace enk {

namespace {

constexpr char BLANK = ' ';
constexpr char TAB = '\t';

// The character at 1-based position pos; blank fill beyond the end.
char char_at(const std::string& text, int pos) {
    if (pos < 1 || static_cast<std::size_t>(pos) > text.size()) return BLANK;
    return text[static_cast<std::size_t>(pos) - 1];
}

bool is_word_delimiter(char c) { return c == BLANK || c == TAB || c == ','; }
bool is_white(char c) { return c == BLANK || c == TAB; }
bool is_quote(char c) { return c == '\'' || c == '"'; }

}  // namespace

int trimmed_length(const std::string& text) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == BLANK) --n;
    return static_cast<int>(n);
}

std::string trim_right(const std::string& text) {
    return text.substr(0, static_cast<std::size_t>(trimmed_length(text)));
}

bool text_equal(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    if (longer.compare(0, shorter.size(), shorter) != 0) return false;
    for (std::size_t i = shorter.size(); i < longer.size(); ++i) {
        if (longer[i] != BLANK) return false;
    }
    return true;
}

std::string substr_pos(const std::string& line, int first, int last) {
    if (first < 1) first = 1;
    if (first > last) return std::string();
    std::string out(static_cast<std::size_t>(last - first + 1), BLANK);
    const std::size_t begin = static_cast<std::size_t>(first) - 1;
    if (begin < line.size()) {
        // What the line holds is copied; the rest stays blank fill.
        line.copy(out.data(), std::min(out.size(), line.size() - begin), begin);
    }
    return out;
}

std::string pad_to(const std::string& text, int n) {
    if (n <= 0) return std::string();
    std::string out = text;
    out.resize(static_cast<std::size_t>(n), BLANK);
    return out;
}

namespace {

// The word scan takes a line several bytes at a time: every line of a large
// file goes through it. Bit k of a mask stands for the k-th byte in memory,
// which holds where the first byte is the lowest of a 64-bit word; elsewhere
// the scan goes character by character.
constexpr bool WORD_SCANS = std::endian::native == std::endian::little;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH = 0x8080808080808080ULL;

// The high bit of each byte of x that is zero, and of no other byte (no
// carry crosses a byte: (y & 0x7f) + 0x7f stays below 256).
std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & ~HIGH) + ~HIGH) | x | ~HIGH); }

std::uint64_t delimiter_bytes(std::uint64_t x) {
    return zero_bytes(x ^ (ONES * ' ')) | zero_bytes(x ^ (ONES * '\t')) |
           zero_bytes(x ^ (ONES * ','));
}

// Bit k set when byte k of x is a word delimiter: the high bits of
// delimiter_bytes, gathered into one byte by the multiplication.
unsigned delimiter_mask(std::uint64_t x) {
    return static_cast<unsigned>(((delimiter_bytes(x) >> 7) * 0x0102040810204080ULL) >> 56);
}

// The eight bytes of text from at, where only have = t - at (1 to 7) are
// left before t: those bytes, then blanks. The bytes are put together in a
// register, since a load from a buffer just written byte by byte waits for
// those writes.
std::uint64_t tail_word(const char* text, int at, int t) {
    const int have = t - at;
    const std::uint64_t blanks = (ONES * ' ') << (8 * have);
    std::uint64_t x = 0;
    if (t >= 8) {
        std::memcpy(&x, text + t - 8, 8);  // the eight bytes that end at t
        x >>= 8 * (8 - have);
    } else {
        for (int k = have - 1; k >= 0; --k) x = x << 8 | static_cast<unsigned char>(text[at + k]);
    }
    return x | blanks;
}

// The eight bytes of text from at: whole when they lie before t, else as
// tail_word gives them; all blanks from t on.
std::uint64_t word_at(const char* text, int at, int t) {
    if (at >= t) return ONES * ' ';
    if (at + 8 > t) return tail_word(text, at, t);
    std::uint64_t x;
    std::memcpy(&x, text + at, 8);
    return x;
}

#if defined(__SSE2__)
// Bit k set when p[k] is a word delimiter, for the sixteen bytes at p.
unsigned delimiter_mask16(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}
#endif

// Bit k set when text[block + k] is a word delimiter; positions from t on
// are the blank fill and count as delimiters. No byte at or after t is
// read: a last part shorter than the step is taken from the bytes that end
// at t, its mask shifted into place.
std::uint64_t delimiter_block(const char* text, int block, int t) {
    std::uint64_t d = 0;
#if defined(__SSE2__)
    for (int k = 0; k < 64; k += 16) {
        const int at = block + k;
        if (at >= t) return d | ~std::uint64_t{0} << k;
        const int have = t - at;
        unsigned m = 0;
        if (have >= 16) {
            m = delimiter_mask16(text + at);
        } else if (t >= 16) {
            m = (delimiter_mask16(text + t - 16) >> (16 - have)) | (0xffffu << have);
        } else {
            // A line shorter than sixteen characters.
            m = delimiter_mask(word_at(text, at, t)) |
                delimiter_mask(word_at(text, at + 8, t)) << 8;
        }
        d |= static_cast<std::uint64_t>(m & 0xffffu) << k;
    }
#else
    for (int k = 0; k < 64; k += 8) {
        const int at = block + k;
        if (at >= t) return d | ~std::uint64_t{0} << k;
        d |= static_cast<std::uint64_t>(delimiter_mask(word_at(text, at, t))) << k;
    }
#endif
    return d;
}

}  // namespace

int find_words(int n, std::vector<int>& first, std::vector<int>& last, const std::string& line) {
    if (n < 0) n = 0;
    const std::size_t size = static_cast<std::size_t>(n) + 1;
    if (first.size() != size || last.size() != size) {
        first.assign(size, 0);
        last.assign(size, 0);
    }
    int* const firsts = first.data();
    int* const lasts = last.data();
    firsts[0] = 0;
    lasts[0] = 0;
    const char* const text = line.data();
    const int t = trimmed_length(line);
    int found = 0;
    // Every entry past the words found is 0.
    auto done = [&]() {
        for (int j = found + 1; j <= n; ++j) firsts[j] = lasts[j] = 0;
        return found;
    };
    if constexpr (!WORD_SCANS) {
        // Positions are 0-based while scanning; first/last get them 1-based.
        int i = 0;
        while (found < n) {
            while (i < t && is_word_delimiter(text[i])) ++i;
            if (i >= t) break;
            ++found;
            firsts[found] = i + 1;
            while (i < t && !is_word_delimiter(text[i])) ++i;
            lasts[found] = i;
        }
        return done();
    }
    if (n == 0) return 0;
    // The line is taken 64 characters at a time as a mask of its delimiters.
    // A word starts where a delimiter is followed by another character, and
    // the delimiter that follows it is where the reverse happens: comparing
    // the mask with itself shifted by one gives both, the k-th start of a
    // block pairing with its k-th end. The position before the line counts
    // as a delimiter, and so does the fill from t on, which ends the last
    // word. Taking the words off masks makes no guess at where a word ends,
    // which a loop over the characters pays for at every word.
    std::uint64_t before = 1;  // the character before the block is a delimiter
    bool open = false;         // a word of an earlier block has not ended yet
    for (int block = 0; block <= t; block += 64) {
        const std::uint64_t d = delimiter_block(text, block, t);
        const std::uint64_t shifted = (d << 1) | before;
        std::uint64_t starts = ~d & shifted;
        std::uint64_t ends = d & ~shifted;
        before = d >> 63;
        if (open && ends != 0) {
            lasts[found] = block + std::countr_zero(ends);  // 0-based delimiter = 1-based last
            ends &= ends - 1;
            open = false;
            if (found == n) return found;
        }
        while (starts != 0) {
            ++found;
            firsts[found] = block + std::countr_zero(starts) + 1;
            starts &= starts - 1;
            if (ends == 0) {
                open = true;
                break;
            }
            lasts[found] = block + std::countr_zero(ends);
            ends &= ends - 1;
            if (found == n) return found;
        }
    }
    return done();
}

int split_line(int n, std::vector<int>& first, std::vector<int>& last, const std::string& line) {
    if (n < 0) n = 0;
    const int found = find_words(n, first, last, line);
    if (found == 0 && trimmed_length(line) == 0) return 1;
    return found < n ? 1 : 0;
}

int get_next_word(const std::string& line, int& first, int& last, int end, char delimiter) {
    if (last >= end) {
        first = 0;
        return 0;
    }
    int i = std::max(last + 1, 1);
    // Positions past the line's end are blank fill: the line's own
    // characters are looked at directly up to stop, and a word ends at the
    // fill at the latest.
    const int stop = static_cast<int>(std::min<long long>(end, static_cast<long long>(line.size())));
    const char* const text = line.data();
    while (i <= stop && is_white(text[i - 1])) ++i;
    if (i > stop) {
        first = 0;
        return 0;
    }
    first = i;
    if (text[i - 1] == delimiter) {
        if (i == end) return 1;
        for (int k = i + 1; k <= end; ++k) {
            if (char_at(line, k) == delimiter) {
                last = k;
                return 0;
            }
        }
        return 1;
    }
    int k = i + 1;
    while (k <= stop && !is_white(text[k - 1])) ++k;
    last = k - 1;
    return 0;
}

void hide_quoted_blanks(std::string& line) {
    const std::size_t t = static_cast<std::size_t>(trimmed_length(line));
    std::size_t i = 0;
    while (i < t) {
        while (i < t && !is_quote(line[i])) ++i;
        if (i >= t) return;
        line[i] = BLANK;  // the opening quote
        std::size_t j = i + 1;
        while (j < t && !is_quote(line[j])) {
            if (line[j] == BLANK) line[j] = HIDDEN_BLANK;
            ++j;
        }
        if (j >= t) return;  // not closed: every blank up to the end is hidden
        line[j] = BLANK;     // the closing quote, of either kind
        i = j + 1;
    }
}

void replace_char_by_blank(std::string& text, char c) {
    const std::size_t t = static_cast<std::size_t>(trimmed_length(text));
    for (std::size_t i = 0; i < t; ++i) {
        if (text[i] == c) text[i] = BLANK;
    }
}

namespace {

// The eight bytes at p folded to lower case: in each byte below 128 that
// lies in A..Z the bit 0x20 is set; bytes of 128 and above are never
// touched.
void lower_case_8(char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t low7 = x & ~HIGH;
    // High bit of each byte: low7 >= 'A', and low7 > 'Z'; no carry crosses
    // a byte since low7 + 0x3f stays below 256.
    const std::uint64_t at_least_a = low7 + (0x80 - 'A') * ONES;
    const std::uint64_t above_z = low7 + (0x7f - 'Z') * ONES;
    const std::uint64_t upper = (at_least_a ^ above_z) & ~x & HIGH;
    // Most lines are in lower case already: bytes left as they are are not
    // written, so that the word scan that reads them next need not wait
    // for the writes.
    if (upper == 0) return;
    x |= upper >> 2;
    std::memcpy(p, &x, 8);
}

}  // namespace

void lower_case(std::string& text) {
    // Every line of a control file is folded, so eight bytes are folded at
    // a time; the last eight end at the trimmed length and may overlap
    // bytes folded already, which folding leaves as they are.
    const std::size_t t = static_cast<std::size_t>(trimmed_length(text));
    char* const p = text.data();
    if (t < 8) {
        for (std::size_t i = 0; i < t; ++i) {
            if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
        }
        return;
    }
    for (std::size_t i = 0; i + 8 < t; i += 8) lower_case_8(p + i);
    lower_case_8(p + t - 8);
}

void upper_case(std::string& text) {
    const std::size_t t = static_cast<std::size_t>(trimmed_length(text));
    for (std::size_t i = 0; i < t; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
}

void shift_left(std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && is_white(text[i])) ++i;
    if (i == 0 || i == text.size()) return;
    const std::size_t length = text.size();
    text.erase(0, i);
    text.resize(length, BLANK);
}

int find_name(int n, int& hint, const std::vector<std::string>& names, std::string& key) {
    // Never look past the table the caller actually passed.
    const int available = static_cast<int>(names.size()) - 1;
    if (n > available) n = available;
    if (hint <= 0 || hint > n) hint = 1;
    lower_case(key);
    if (n < 1) return 1;

    if (text_equal(key, names[static_cast<std::size_t>(hint)])) return 0;
    for (int i = hint + 1; i <= n; ++i) {
        if (text_equal(key, names[static_cast<std::size_t>(i)])) {
            hint = i;
            return 0;
        }
    }
    for (int i = hint - 1; i >= 1; --i) {
        if (text_equal(key, names[static_cast<std::size_t>(i)])) {
            hint = i;
            return 0;
        }
    }
    return 1;
}

std::string quote_if_blank(const std::string& source) {
    std::string trimmed = trim_right(source);
    if (trimmed.find(BLANK) == std::string::npos) return trimmed;
    return "\"" + trimmed + "\"";
}

int split_quoted_words(int n, std::vector<std::string>& words, const std::string& line) {
    if (n < 0) n = 0;
    std::string work = line;
    hide_quoted_blanks(work);
    std::vector<int> first;
    std::vector<int> last;
    const int status = split_line(n, first, last, work);
    words.assign(static_cast<std::size_t>(n) + 1, std::string());
    for (int j = 1; j <= n; ++j) {
        const std::size_t jj = static_cast<std::size_t>(j);
        if (first[jj] == 0) break;
        std::string word = substr_pos(work, first[jj], last[jj]);
        replace_char_by_blank(word, HIDDEN_BLANK);
        shift_left(word);
        words[jj] = trim_right(word);
    }
    return status;
}

}  // namespace enk
