/*
 * ctx hands out one function-local static record made on first use. set_message cuts its text
 * before trimming trailing blanks.
 */
#include "context.h"

#include "text.h"

namespace enk {

ProgramContext& ctx() {
    static ProgramContext context;
    return context;
}

void set_message(const std::string& text) {
    std::string m = text.size() > static_cast<size_t>(MESSAGE_LENGTH) ? text.substr(0, MESSAGE_LENGTH) : text;
    ctx().message = trim_right(m);
}

}  // namespace enk
