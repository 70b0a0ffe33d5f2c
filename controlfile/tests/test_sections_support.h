// Helpers of the tests of the later sections (parameter groups to the
// distribution files): the base file sections_base.orv, edits to it written into a
// folder of the test's own, and cases of (edits -> exact message).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "controlfile/control_data.h"
#include "controlfile/reader_internal.h"
#include "controlfile/reader_sections.h"
#include "foundation/context.h"
#include "test_frame_support.h"

namespace sectiontest {

using cftest::Edit;
using cftest::ReadResult;
using cftest::TempFolder;

inline std::vector<std::string> sections_base_lines() {
    return cftest::read_lines(cftest::fixture_path("sections_base.orv"));
}

// Writes the base file with the edits (a "{dir}" in a text becomes the
// folder's path) and reads it.
inline ReadResult read_sections_base(const TempFolder& dir, const std::vector<Edit>& edits,
                              const std::string& name = "case.orv") {
    std::vector<Edit> filled = edits;
    for (Edit& e : filled) {
        for (std::size_t p; (p = e.text.find("{dir}")) != std::string::npos;) {
            e.text.replace(p, 5, dir.path().string());
        }
    }
    const std::string path = dir.file(name);
    cftest::write_lines(path, cftest::apply_edits(sections_base_lines(), filled));
    return cftest::read_file(path);
}

// A case of a table: edits to the base file and the message they give
// ("<file>" stands for the control file's path, "{dir}" for the folder).
struct MessageCase {
    std::string label;
    std::vector<Edit> edits;
    std::string message;
    // Further files written into the folder first: name, content.
    std::vector<std::pair<std::string, std::string>> files = {};
};

inline void expect_refusals(const std::vector<MessageCase>& cases) {
    for (const MessageCase& c : cases) {
        TempFolder dir("cfsec");
        for (const auto& f : c.files) cftest::write_file(dir.file(f.first), f.second);
        ReadResult r = read_sections_base(dir, c.edits);
        std::string expected = cftest::expand(c.message, dir.file("case.orv"));
        for (std::size_t p; (p = expected.find("{dir}")) != std::string::npos;) {
            expected.replace(p, 5, dir.path().string());
        }
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_EQ(r.message, expected) << c.label;
    }
}

// A reader state over a text, for the sections that tests call directly.
struct TextReader {
    TempFolder dir{"cfsec"};
    enk::ReaderState st;
    explicit TextReader(const std::string& text, const std::string& name = "direct.orv") {
        const std::string path = dir.file(name);
        cftest::write_file(path, text);
        st.file = std::fopen(path.c_str(), "rb");
        st.quoted_control_file_name = path;
    }
    ~TextReader() {
        if (st.file != nullptr) std::fclose(st.file);
    }
    std::string path() const { return st.quoted_control_file_name; }
};

}  // namespace sectiontest
