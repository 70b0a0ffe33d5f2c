// The text utilities on arbitrary lines and positions.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int n = fdp.ConsumeIntegralInRange<int>(-1, 12);
    const int a = fdp.ConsumeIntegralInRange<int>(-5, 300);
    const int b = fdp.ConsumeIntegralInRange<int>(-5, 300);
    const char delimiter = fdp.ConsumeIntegral<char>();
    const char c = fdp.ConsumeIntegral<char>();
    const int name_count = fdp.ConsumeIntegralInRange<int>(0, 6);
    std::vector<std::string> names(1);
    // Element 0 stays an empty placeholder, so the fuzzed names sit at indices 1 to name_count.
    for (int i = 0; i < name_count; ++i) names.push_back(fdp.ConsumeRandomLengthString(16));
    // A caller may claim more names than it passes.
    const int claimed = fdp.ConsumeIntegralInRange<int>(-1, name_count + 2);
    // The hint may fall outside 1..name_count, so find_name is given starting positions it cannot
    // use.
    int hint = fdp.ConsumeIntegralInRange<int>(-2, name_count + 2);
    const std::string line = fdp.ConsumeRemainingBytesAsString();
    const int length = static_cast<int>(line.size());

    enk::trimmed_length(line);
    enk::trim_right(line);
    enk::text_equal(line, names.back());
    const std::string piece = enk::substr_pos(line, a, b);
    // substr_pos must give exactly b - max(a,1) + 1 characters, or none when that is negative,
    // whatever the line's length: a = -3, b = 4 gives 4 characters; a = 10, b = 4 gives none.
    if (piece.size() != static_cast<std::size_t>(std::max(0, b - std::max(a, 1) + 1))) std::abort();
    // pad_to must give exactly a characters, or an empty text when a is negative.
    if (enk::pad_to(line, a).size() != static_cast<std::size_t>(std::max(a, 0))) std::abort();

    std::vector<int> first;
    std::vector<int> last;
    enk::split_line(n, first, last, line);
    for (std::size_t j = 1; j < first.size(); ++j) {
        // A first column of 0 marks the end of the words found; every word before it must lie
        // within 1..length with last not before first.
        if (first[j] == 0) break;
        if (first[j] < 1 || last[j] < first[j] || last[j] > length) std::abort();
    }

    // Walk the words of the line as the readers do, with a bounded end.
    const int end = std::min(b, length + 5);
    int wf = 0;
    // The walk starts after column a, capped at end, so starts past the line and negative starts
    // are both tried.
    int wl = std::min(a, end);
    // The guard of 4 * (length + 10) steps stops the loop even if the reader keeps returning
    // words.
    for (int guard = 0; guard < 4 * (length + 10); ++guard) {
        const int before = wl;
        if (enk::get_next_word(line, wf, wl, end, delimiter) != 0 || wf == 0) break;
        // Each word found must end beyond the previous end; a word that does not advance would
        // loop forever, so it aborts.
        if (wl <= before) std::abort();
    }

    std::string work = line;
    enk::hide_quoted_blanks(work);
    if (work.size() != line.size()) std::abort();
    enk::replace_char_by_blank(work, c);
    enk::lower_case(work);
    enk::upper_case(work);
    enk::shift_left(work);
    // None of the in-place operations may change the text's length.
    if (work.size() != line.size()) std::abort();

    // The key is at most the first 20 characters of the line.
    std::string key = line.substr(0, std::min<std::size_t>(line.size(), 20));
    enk::find_name(claimed, hint, names, key);
    enk::quote_if_blank(line);

    std::vector<std::string> words;
    enk::split_quoted_words(n, words, line);
    return 0;
}
