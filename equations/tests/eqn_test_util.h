// Helpers shared by the equation tests.
#pragma once

#include "equations/eqn_module.h"
#include "equations/equations.h"

#include <cstdint>
#include <string>
#include <vector>

namespace enk::eqn_test {

// The item list in readable form, items separated by one blank: function
// markers as [k], closing markers as [end], operator codes as <200>..<207>.
inline std::string items() {
    const EqnState& s = eqn_state();
    std::string out;
    for (int i = 1; i <= s.item_count; ++i) {
        const std::string& t = s.item_text[i];
        std::string shown;
        if (eqn_is_closing_marker(t)) {
            shown = "[end]";
        } else if (eqn_is_function_marker(t)) {
            shown = "[" + t.substr(6) + "]";
        } else if (t.size() == 1 && static_cast<unsigned char>(t[0]) >= 200) {
            shown = "<" + std::to_string(static_cast<unsigned char>(t[0])) + ">";
        } else {
            shown = t;
        }
        if (i > 1) out += ' ';
        out += shown;
    }
    return out;
}

// A fixed set of named values, indexed from 1.
struct Named {
    std::vector<std::string> names{"", "x", "y", "z", "a", "b", "c"};
    std::vector<double> values{0.0, 3.0, 0.5, 2.0, 2.0, 3.0, 2.0};
    int count() const { return static_cast<int>(names.size()) - 1; }
};

struct Outcome {
    int status = -9;
    int result_type = -9;
    double number = 0.0;
    std::int32_t truth = 7;
    std::string message;
};

// Compiles and evaluates; a compile failure is returned with status 10 + 1.
inline Outcome run(const std::string& equation, const Named& named, int nvar = -1) {
    Outcome o;
    if (eqn_compile(equation, o.message) != 0) {
        o.status = 11;
        return o;
    }
    const int n = nvar < 0 ? named.count() : nvar;
    o.status = eqn_evaluate(n, named.names, named.values, o.result_type, o.number, o.truth, o.message);
    return o;
}

}  // namespace enk::eqn_test
