// The field reader on arbitrary text: whole texts and fields of a line.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/numbers.h"

// The whole input is first read as one integer and one real; a real the reader reports as read
// (status 0) must be finite, or the target aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string whole(reinterpret_cast<const char*>(data), size);
    int ivalue = 0;
    double rvalue = 0.0;
    enk::read_int_from_text(whole, ivalue);
    if (enk::read_double_from_text(whole, rvalue) == 0 && !std::isfinite(rvalue)) std::abort();

    // A second pass over the same bytes picks the field kind, its columns, an integer and a width,
    // with ranges that reach past the usual bounds (kind -1, columns -2) so out-of-range requests
    // are tried too.
    FuzzedDataProvider fdp(data, size);
    const int kind = fdp.ConsumeIntegralInRange<int>(-1, 2);
    const int first = fdp.ConsumeIntegralInRange<int>(-2, 130);
    const int last = fdp.ConsumeIntegralInRange<int>(-2, 1100);
    const int value = fdp.ConsumeIntegral<int>();
    const int width = fdp.ConsumeIntegralInRange<int>(-2, 20);
    const std::string line = fdp.ConsumeRemainingBytesAsString();

    // Only the value of the kind asked for may change.
    int iv = 12345;
    double rv = 0.5;
    const int status = enk::read_number_field(kind, first, last, iv, rv, line);
    if (kind == 0 && rv != 0.5) std::abort();
    if (kind == 1 && iv != 12345) std::abort();
    // For a kind other than 0 or 1, the reader must return 0 and leave both values as they were.
    if (kind != 0 && kind != 1 && (status != 0 || iv != 12345 || rv != 0.5)) std::abort();
    if (kind == 1 && status == 0 && !std::isfinite(rv)) std::abort();

    const std::string text = enk::write_int_to_text(value, width);
    // Only a positive width bounds the written text; a zero or negative width is not checked.
    if (width > 0 && text.size() > static_cast<std::size_t>(width)) std::abort();
    return 0;
}
