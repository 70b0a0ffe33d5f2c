// Lines that go first to the screen and then, in the same words, to the run
// record.
#include <string>

#include "engine/engine.h"
#include "engine/iteration.h"
#include "foundation/files.h"

namespace enk {

int screen_and_record(const std::string& text) {
    screen_line(text);
    if (unit_stream(RUN_RECORD_UNIT) == nullptr) return 0;
    return write_run_record_line(text);
}

}  // namespace enk
