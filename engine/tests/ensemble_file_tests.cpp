// The ensemble matrix file: files written byte by byte by the tests, read
// through READ_ENSEMBLE_FILE; the writer's files checked byte by byte and
// read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/ensemble_file.h"
#include "foundation/context.h"
#include "foundation/files.h"
#include "test_support.h"
#include "testsupport/bytes.h"

using namespace enk;
using namespace enk_test;
using enk::testsupport::f64_at;
using enk::testsupport::i32_at;
using enk::testsupport::le_f64;
using enk::testsupport::le_i32;

namespace {

// Every matrix cell is filled with this value before a read, so a cell the reader did not write
// still holds it afterwards.
constexpr double PRESET = -1.1e300;

// A file in the layout, built from its parts; elements as given (any order).
struct Jcb {
    // Number of entities (parameters or observations) in the file; element column indices run from
    // 0 to ncol - 1.
    std::int32_t ncol = 0;
    // Number of realizations; element row indices run from 0 to |nrow| - 1.
    std::int32_t nrow = 0;
    std::int32_t icount = -1;  // -1: the number of elements
    std::vector<std::tuple<int, int, double>> elements;
    std::vector<std::string> entities;
    std::vector<std::string> realizations;

    std::string bytes() const {
        // The header is three little-endian 32-bit integers, 12 bytes in all.
        std::string s = le_i32(ncol) + le_i32(nrow) + le_i32(icount < 0 ? static_cast<int>(elements.size()) : icount);
        // Each element is 16 bytes: a 0-based realization index, a 0-based entity index, then a
        // little-endian double.
        for (const auto& [r, c, v] : elements) s += le_i32(r) + le_i32(c) + le_f64(v);
        // Names are blank-padded to 200 bytes each: entity names first, then realization names.
        for (const auto& n : entities) s += n + std::string(200 - n.size(), ' ');
        for (const auto& n : realizations) s += n + std::string(200 - n.size(), ' ');
        return s;
    }
};

// A full 2-entity, 3-realization file with values 10*realization + entity.
Jcb full_file() {
    Jcb j;
    j.ncol = 2;
    j.nrow = 3;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) j.elements.emplace_back(r, c, 10.0 * (r + 1) + (c + 1));
    j.entities = {"p1", "p2"};
    j.realizations = {"real1", "real2", "real3"};
    return j;
}

// One call's arguments, with the defaults most cases use.
struct Call {
    // Number of realizations to read.
    int wanted = 2;
    // Required entity names, indexed from 1 with slot 0 empty; their count is passed as size - 1.
    std::vector<std::string> required{"", "p1", "p2"};
    // Length of the entity map; the map receives one slot per file entity.
    int map_length = 10;
    int leading_dimension = 2;
    int columns = 2;
    int first_column = 1;
    int first_file_realization = 1;
    std::string atype = "parameter";
    int read_names = 1;

    std::vector<int> map;
    std::vector<double> matrix;
    std::vector<std::string> names;
    std::vector<int> missing;
    bool missing_case = false;

    int run(const std::string& file) {
        // The map gets slots 0 to map_length, preset to -7; a negative length still leaves one
        // slot.
        map.assign((map_length < 0 ? 0 : map_length) + 1, -7);
        // The matrix is column-major: leading_dimension rows (entities) by columns (realizations).
        matrix.assign(static_cast<std::size_t>(leading_dimension) * columns, PRESET);
        // Names are indexed by column from 1; each run presets them to "old" so that only the
        // columns written can be seen.
        names.assign(columns + 1, "old");
        return READ_ENSEMBLE_FILE(wanted, static_cast<int>(required.size()) - 1, map, map_length, matrix,
                                  leading_dimension, required, names, first_column, first_file_realization, atype,
                                  file, read_names, &missing, &missing_case);
    }
    // Takes a 1-based row and column in column-major order, so at(2, 1) is matrix[1].
    double at(int row, int column) const { return matrix[(column - 1) * leading_dimension + (row - 1)]; }
};

}  // namespace

TEST(EnsembleFileRead, ReadsWantedCellsAndNames) {
    TempFolder dir;
    const std::string f = dir.file("ens.jcb");
    Jcb j = full_file();
    // File order of entities differs from the required order; names differ in
    // case and by leading blanks only.
    j.entities = {"  P2", "p1"};
    j.elements.clear();
    for (int r = 2; r >= 0; --r)
        for (int c = 0; c < 2; ++c) j.elements.emplace_back(r, c, 100.0 * (r + 1) + (c + 1));
    j.realizations = {"  Real_One_With_Long_Name", "Second", "third"};
    write_file(f, j.bytes());
    Call c;
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    // Entity 0 of the file is p2 (row 2), entity 1 is p1 (row 1).
    EXPECT_EQ(c.at(1, 1), 102.0);
    EXPECT_EQ(c.at(2, 1), 101.0);
    EXPECT_EQ(c.at(1, 2), 202.0);
    EXPECT_EQ(c.at(2, 2), 201.0);
    // Realization names lose their leading blanks and are cut to 12 characters with their case
    // kept; slot 0 stays "old".
    EXPECT_EQ(c.names, (std::vector<std::string>{"old", "Real_One_Wit", "Second"}));
    // The map sends each 1-based file entity to its required row; slots beyond the file's entity
    // count become 0.
    EXPECT_EQ(c.map[1], 2);
    EXPECT_EQ(c.map[2], 1);
    for (int k = 3; k <= 10; ++k) EXPECT_EQ(c.map[k], 0);
    EXPECT_FALSE(c.missing_case);
    EXPECT_TRUE(c.missing.empty());
    // The read unit is closed again after a successful read.
    EXPECT_EQ(unit_stream(ENSEMBLE_READ_UNIT), nullptr);
}

TEST(EnsembleFileRead, SparseRepeatedAndNegativeRowCount) {
    TempFolder dir;
    const std::string f = dir.file("ens.jcb");
    Jcb j;
    j.ncol = 2;
    j.nrow = -3;  // used by its absolute value
    // The first element lies in realization 3, which is beyond the two wanted, so it is never
    // placed.
    j.elements = {{2, 1, 5.0}, {0, 0, 1.0}, {0, 0, 2.0}, {1, 1, 7.0}};  // ICOUNT 4 < 6
    j.entities = {"p1", "p2"};
    j.realizations = {"a", "b", "c"};
    write_file(f, j.bytes());
    Call c;
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    EXPECT_EQ(c.at(1, 1), 2.0);  // the later of two elements wins
    // Cells with no element keep their preset value rather than being zeroed.
    EXPECT_EQ(c.at(2, 1), PRESET);
    EXPECT_EQ(c.at(1, 2), PRESET);
    EXPECT_EQ(c.at(2, 2), 7.0);
}

TEST(EnsembleFileRead, FirstFileRealizationAndFirstColumn) {
    TempFolder dir;
    const std::string f = dir.file("ens.jcb");
    write_file(f, full_file().bytes());
    Call c;
    c.wanted = 1;
    c.columns = 3;
    // File realization 3 goes into column 3 of a three-column matrix: at(1, 3) is 10 * 3 + 1 = 31.
    c.first_column = 3;
    c.first_file_realization = 3;
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    EXPECT_EQ(c.at(1, 3), 31.0);
    EXPECT_EQ(c.at(2, 3), 32.0);
    for (int col = 1; col <= 2; ++col) {
        EXPECT_EQ(c.at(1, col), PRESET);
        EXPECT_EQ(c.at(2, col), PRESET);
    }
    // Only the column that was written gets a name.
    EXPECT_EQ(c.names, (std::vector<std::string>{"old", "old", "old", "real3"}));

    // Realization 2 of the file into column 2.
    c.first_column = 2;
    c.first_file_realization = 2;
    // Each run refills the matrix, so the column-3 values from the previous read are gone.
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    EXPECT_EQ(c.at(1, 2), 21.0);
    EXPECT_EQ(c.at(1, 3), PRESET);
    EXPECT_EQ(c.names, (std::vector<std::string>{"old", "old", "real2", "old"}));

    // No names read when read_names is not 1.
    c.read_names = 0;
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    EXPECT_EQ(c.names, (std::vector<std::string>{"old", "old", "old", "old"}));
    EXPECT_EQ(c.at(1, 2), 21.0);
}

TEST(EnsembleFileRead, NameRules) {
    TempFolder dir;
    const std::string f = dir.file("ens.jcb");
    struct Case {
        std::string atype;
        std::vector<std::string> file_names;
        std::vector<std::string> required;
        int status;
        std::vector<int> map;  // [1..3] on success
    };
    // Each case is given as file entity names, required names, expected status, and expected
    // map[1..3] on success.
    const std::vector<Case> cases = {
        // Parameters count on 12 characters, observations on 20.
        {"parameter", {"Parameter_One_x", "PARAMETER_TWO_y", "zz"}, {"", "parameter_on", "parameter_tw"}, 0, {1, 2, 0}},
        {"observation", {"Observation_Number_1x", "OBSERVATION_NUMBER_2yyy", "zz"},
         {"", "observation_number_1", "observation_number_2"}, 0, {1, 2, 0}},
        // The extra entity and two equal names that match nothing are ignored.
        {"parameter", {"xx", "p1", "xx"}, {"", "p1"}, 0, {0, 1, 0}},
        // Equal after the cut: a duplicate.
        {"parameter", {"parameter_oneA", "Parameter_oneB", "p2"}, {"", "parameter_on", "p2"}, 1, {}},
        // A longer observation name does not match a parameter-length name.
        {"observation", {"p1_with_more", "p2", "p3"}, {"", "p1_with_mor", "p2"}, 1, {}},
    };
    for (const auto& k : cases) {
        Jcb j;
        j.ncol = 3;
        j.nrow = 1;
        // A single realization holds all three entities, so the tests here depend on the names
        // alone.
        j.elements = {{0, 0, 1.0}, {0, 1, 2.0}, {0, 2, 3.0}};
        j.entities = k.file_names;
        j.realizations = {"r"};
        write_file(f, j.bytes());
        Call c;
        c.atype = k.atype;
        c.required = k.required;
        // One realization into one column; every other argument keeps its default.
        c.wanted = 1;
        c.columns = 1;
        EXPECT_EQ(c.run(f), k.status) << k.file_names[0] << " " << ctx().message;
        if (k.status == 0) {
            // map[1] to map[3] correspond to the three file entities.
            EXPECT_EQ(std::vector<int>(c.map.begin() + 1, c.map.begin() + 4), k.map) << k.file_names[0];
        }
    }
}

TEST(EnsembleFileRead, MissingNamesReported) {
    TempFolder dir;
    const std::string f = dir.file("ens.jcb");
    Jcb j = full_file();
    j.ncol = 2;
    j.entities = {"p3", "p1"};
    write_file(f, j.bytes());
    Call c;
    // Four names are required but the file holds only two entities, so the read fails on the count
    // before any name is compared.
    c.required = {"", "p1", "p2", "p3", "p4"};
    // Room for four rows, matching the four required names.
    c.leading_dimension = 4;
    EXPECT_EQ(c.run(f), 1);
    // Fewer entities than required is its own message.
    EXPECT_EQ(ctx().message, "The number of parameters featured in the matrix stored in file " + f + " is less than required.");
    EXPECT_FALSE(c.missing_case);

    j = full_file();
    // Enough entities now, but p2 and p4 are absent.
    j.ncol = 4;
    j.entities = {"p3", "p1", "x", "y"};
    write_file(f, j.bytes());
    EXPECT_EQ(c.run(f), 1);
    EXPECT_EQ(ctx().message,
              "At least one parameter featured in the ORVA control file is not featured in file " + f + ".");
    EXPECT_TRUE(c.missing_case);
    // The missing list holds the required indices, so p2 and p4 give 2 and 4.
    EXPECT_EQ(c.missing, (std::vector<int>{2, 4}));

    // Another failure afterwards clears both.
    std::filesystem::remove(f);
    EXPECT_EQ(c.run(f), 1);
    EXPECT_FALSE(c.missing_case);
    EXPECT_TRUE(c.missing.empty());
}

TEST(EnsembleFileRead, Messages) {
    TempFolder dir;
    const std::string plain = dir.file("ens.jcb");
    const std::string spaced = dir.file("my ens.jcb");
    const Jcb good = full_file();
    // Builds the bytes of a copy of the good file with one change applied.
    auto with = [&](auto change) {
        Jcb j = good;
        change(j);
        return j.bytes();
    };
    const std::string whole = good.bytes();
    // Names start after the 12-byte header and six 16-byte elements, at byte 108.
    const std::size_t names_at = 12 + 6 * 16;

    struct Case {
        const char* what;
        std::string bytes;          // file content; "<none>" for no file
        std::function<void(Call&)> adjust;
        std::string file;
        std::string message;        // with @ standing for the shown name
    };
    const auto none = [](Call&) {};
    // A file name with a blank is shown inside double quotes.
    const std::string q = "\"" + spaced + "\"";
    // Each case gives a label, the file bytes, changes to the call, the file used, and the
    // expected message.
    const std::vector<Case> cases = {
        {"atype", whole, [](Call& c) { c.atype = "parameters"; }, plain,
         "Error in call to subroutine READ_ENSEMBLE_FILE: as presently programmed ATYPE must be \"parameter\" or "
         "\"observation\"."},
        {"open", "<none>", none, plain, "Cannot open file @ to read parameter ensemble."},
        {"open, quoted", "<none>", [](Call& c) { c.atype = "observation"; }, spaced,
         "Cannot open file @ to read observation ensemble."},
        {"first integer", with([](Jcb& j) { j.ncol = 0; }), none, plain,
         "File @ does not appear to use enhanced Jacobian matrix file format. The first integer in the file must be "
         "positive."},
        {"too few entities", with([](Jcb& j) { j.ncol = 1; }), [](Call& c) { c.atype = "observation"; }, spaced,
         "The number of observations featured in the matrix stored in file @ is less than required."},
        {"entity map", whole, [](Call& c) { c.map_length = 1; }, plain,
         "Error in call to subroutine READ_ENSEMBLE_FILE: the dimension of IWORK must be at least 2 to read contents "
         "of file @. There are too many parameters or observations stored in this file."},
        {"entity map, negative length", whole, [](Call& c) { c.map_length = -5; }, plain,
         "Error in call to subroutine READ_ENSEMBLE_FILE: the dimension of IWORK must be at least 2 to read contents "
         "of file @. There are too many parameters or observations stored in this file."},
        {"NROW", with([](Jcb& j) { j.nrow = 0; }), none, plain,
         "NROW or NCOL is not positive in file @; is this a valid enhanced Jacobian matrix file?"},
        {"too few realizations", whole, [](Call& c) { c.wanted = 4; }, plain,
         "File @ must contain at least 4 realizations."},
        {"too few realizations, offset", whole,
         [](Call& c) {
             // With two realizations wanted from file realization 3, realizations 3 and 4 are
             // needed, so the message asks for 4.
             c.first_file_realization = 3;
             c.columns = 3;
         },
         plain, "File @ must contain at least 4 realizations."},
        {"ICOUNT", with([](Jcb& j) { j.icount = 0; }), none, plain,
         "ICOUNT is non-positive in file @. Is this a valid enhanced Jacobian matrix file?"},
        {"duplicate", with([](Jcb& j) { j.entities = {" P1", "p1"}; }), none, plain,
         "Entity name \"p1\" is featured more than once in file @. Recall that this name is shortened to 12 "
         "characters for parameters and 20 characters for observations."},
        {"duplicate, long name", with([](Jcb& j) { j.entities = {"PARAMETER_ONE_AND_MORE_TEXT", "parameter_onX"}; }),
         [](Call& c) { c.required = {"", "parameter_on"}; }, plain,
         "Entity name \"parameter_onx\" is featured more than once in file @. Recall that this name is shortened to "
         "12 characters for parameters and 20 characters for observations."},
        {"missing", with([](Jcb& j) { j.entities = {"p1", "p3"}; }), none, spaced,
         "At least one parameter featured in the ORVA control file is not featured in file @."},
        {"index, row", with([](Jcb& j) { j.elements.emplace_back(3, 0, 1.0); }), none, plain,
         "Array index is out of range in file @."},
        {"index, negative column", with([](Jcb& j) { j.elements.emplace_back(0, -1, 1.0); }), none, plain,
         "Array index is out of range in file @."},
        {"index, column", with([](Jcb& j) { j.elements.emplace_back(0, 2, 1.0); }), none, plain,
         "Array index is out of range in file @."},
        {"end in header", whole.substr(0, 6), none, plain, "Premature end encountered to JCB file @."},
        {"end before ICOUNT", whole.substr(0, 8), none, plain, "Premature end encountered to JCB file @."},
        {"end in elements", whole.substr(0, 12 + 5 * 16 + 3), none, plain, "Premature end encountered to JCB file @."},
        {"end in entity names", whole.substr(0, names_at + 300), none, plain,
         "Premature end encountered to JCB file @."},
        {"end in realization names", whole.substr(0, names_at + 400 + 399), none, plain,
         "Premature end encountered to JCB file @."},
        {"empty file", "", none, plain, "Premature end encountered to JCB file @."},
    };
    // Both paths are removed first, so no case sees a file left by the one before it.
    for (const auto& k : cases) {
        std::filesystem::remove(plain);
        std::filesystem::remove(spaced);
        if (k.bytes != "<none>") write_file(k.file, k.bytes);
        Call c;
        k.adjust(c);
        EXPECT_EQ(c.run(k.file), 1) << k.what;
        std::string expected = k.message;
        const std::size_t at = expected.find('@');
        // The @ is replaced by the quoted name for the spaced path and by the plain path
        // otherwise.
        if (at != std::string::npos) expected.replace(at, 1, k.file == spaced ? q : plain);
        EXPECT_EQ(ctx().message, expected) << k.what;
        // Every failure path must leave the read unit closed.
        EXPECT_EQ(unit_stream(ENSEMBLE_READ_UNIT), nullptr) << k.what;
    }
}

TEST(EnsembleFileRead, RealizationNamesReadOnlyUpToWanted) {
    // The names of realizations after the wanted ones are not read, so a
    // file cut there still reads when names are wanted.
    TempFolder dir;
    const std::string f = dir.file("ens.jcb");
    const std::string whole = full_file().bytes();
    // The last 200 bytes, the third realization's name, are dropped.
    write_file(f, whole.substr(0, whole.size() - 200));
    Call c;
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    EXPECT_EQ(c.names[2], "real2");
    c.wanted = 3;
    c.columns = 3;
    // With three realizations wanted, the third name is needed, and the file ends before it.
    EXPECT_EQ(c.run(f), 1);
    EXPECT_EQ(ctx().message, "Premature end encountered to JCB file " + f + ".");
}

TEST(EnsembleFileRead, ReadErrorMessage) {
    // Reading this process's memory map from offset 0 fails with an I/O
    // error: a read error that is not an end of file.
    std::FILE* probe = std::fopen("/proc/self/mem", "rb");
    if (probe == nullptr) GTEST_SKIP() << "this system does not let a process open its memory map";
    std::fclose(probe);
    Call c;
    // Opening succeeds but the read fails, so this tests the read-error message, which differs
    // from the premature-end one.
    ASSERT_EQ(c.run("/proc/self/mem"), 1);
    EXPECT_EQ(ctx().message, "Error encountered while reading JCB file /proc/self/mem.");
}

namespace {

// Serves a named pipe to the reader's two passes: `first` to the first
// open, `second` to the next. `first` must be exactly what the first pass
// reads. The writer holds its end open throughout, so the reader's second
// open joins the same, by then empty, pipe; the second content is written
// only once inotify has shown the reader's close and its next open, so it
// never reaches the first pass.
void serve_two_opens(const std::string& fifo, int watch, const std::string& first, const std::string& second) {
    // Every wait below is bounded by this deadline, so the test cannot hang if the reader never
    // opens again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto write_all = [](int fd, const std::string& content) {
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        // Opening a FIFO write-only without blocking fails until a reader has it open.
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader opens
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    write_all(fd, first);
    bool closed = false;
    bool reopened = false;
    // The buffer is aligned so that event headers can be read in place.
    alignas(inotify_event) char events[4096];
    while (!reopened && std::chrono::steady_clock::now() < deadline) {
        pollfd p{watch, POLLIN, 0};
        // The 100 ms timeout lets the loop recheck the deadline.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            // Opens seen before any close come from the writer's own open and the reader's first
            // open, so only an open after a close-without-write counts as the second pass.
            if (e->mask & IN_CLOSE_NOWRITE) closed = true;
            if ((e->mask & IN_OPEN) && closed) reopened = true;
            // Each event record is a header plus a name of variable length.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    // This content is written even if the deadline ran out, and the close that follows gives the
    // reader its end of file.
    write_all(fd, second);
    ::close(fd);
}

}  // namespace

TEST(EnsembleFileRead, FileChangedBetweenPasses) {
    ::signal(SIGPIPE, SIG_IGN);
    TempFolder dir;
    const std::string fifo = dir.file("ens.pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Jcb good = full_file();
    Jcb bigger = good;
    // The second pass sees a header with a different realization count.
    bigger.nrow = 9;
    bigger.elements.emplace_back(8, 0, 1.0);
    const std::string whole = good.bytes();
    struct Case {
        const char* what;
        std::string second;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"different header", bigger.bytes(), "Error encountered while reading JCB file " + fifo + "."},
        {"short header", whole.substr(0, 10), "Premature end encountered to JCB file " + fifo + "."},
        {"short elements", whole.substr(0, 12 + 16 * 3 + 5), "Premature end encountered to JCB file " + fifo + "."},
    };
    for (const auto& k : cases) {
        // A fresh watch for each case, so events from earlier cases cannot be read as this case's
        // reopen.
        const int watch = ::inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE | IN_OPEN), 0);
        // The first pass reads all but the third realization's name.
        std::thread server(serve_two_opens, fifo, watch, whole.substr(0, whole.size() - 200), k.second);
        Call c;
        const int status = c.run(fifo);
        // The server is joined before the checks so that it has finished with the FIFO.
        server.join();
        ::close(watch);
        EXPECT_EQ(status, 1) << k.what;
        EXPECT_EQ(ctx().message, k.message) << k.what;
    }
}

// ---- Writer -----------------------------------------------------------------

TEST(EnsembleFileWrite, LayoutAndReadBack) {
    TempFolder dir;
    const std::string f = dir.file("case.1.par.jcb");
    // The final size check shows that none of the older file's bytes remain.
    write_file(f, std::string(5000, 'x'));  // an older, longer file is replaced
    // 3 entities, 2 realizations, leading dimension 4 (row 4 unused).
    const std::vector<double> values = {0.1,  -2.5e-300, 1.2345678901234567e10, 99.0,
                                        -0.0, 7.0,       3.0e300,               99.0};
    const std::vector<std::string> entities = {"", "alpha", "b", "a_twelve_chr"};
    const std::vector<std::string> reals = {"", "base", "Real2"};
    // A successful write leaves the message as it was.
    set_message("kept");
    // The message argument is recorded only when the open fails.
    ASSERT_EQ(write_ensemble_file(f, 3, 2, values, 4, entities, reals, "unused"), 0) << ctx().message;
    EXPECT_EQ(ctx().message, "kept");

    const std::string b = read_file(f);
    // Header 12 bytes, plus 3 x 2 = 6 elements of 16 bytes, plus 3 entity names and 2 realization
    // names of 200 bytes each, is 1108 bytes.
    ASSERT_EQ(b.size(), 12u + 6 * 16 + 5 * 200);
    EXPECT_FALSE(std::filesystem::exists(f + ".tmp"));
    EXPECT_EQ(i32_at(b, 0), 3);
    EXPECT_EQ(i32_at(b, 4), 2);
    // ICOUNT counts every cell, 3 x 2 = 6.
    EXPECT_EQ(i32_at(b, 8), 6);
    int e = 0;
    // Elements go realization by realization, entities within each one, with 0-based indices.
    for (int k = 1; k <= 2; ++k) {
        for (int i = 1; i <= 3; ++i, ++e) {
            EXPECT_EQ(i32_at(b, 12 + 16 * e), k - 1);
            EXPECT_EQ(i32_at(b, 16 + 16 * e), i - 1);
            // Bits are compared, not values, so -0.0 and the last digit of each value are both
            // checked.
            EXPECT_EQ(testsupport::f64_bits(f64_at(b, 20 + 16 * e)), testsupport::f64_bits(values[(k - 1) * 4 + i - 1]));
        }
    }
    const std::size_t names = 12 + 6 * 16;
    EXPECT_EQ(b.substr(names, 200), "alpha" + std::string(195, ' '));
    // Realization names follow the three entity names, 600 bytes in.
    EXPECT_EQ(b.substr(names + 600, 200), "base" + std::string(196, ' '));
    EXPECT_EQ(b.substr(names + 800, 200), "Real2" + std::string(195, ' '));

    // Read back, in another entity order, with names.
    Call c;
    // Row 1 (a_twelve_chr) is file entity 3 and so takes values[... + 2]; rows 2 and 3 take
    // entities 1 and 2.
    c.required = {"", "a_twelve_chr", "alpha", "b"};
    c.leading_dimension = 3;
    ASSERT_EQ(c.run(f), 0) << ctx().message;
    for (int k = 1; k <= 2; ++k) {
        EXPECT_EQ(testsupport::f64_bits(c.at(1, k)), testsupport::f64_bits(values[(k - 1) * 4 + 2]));
        EXPECT_EQ(testsupport::f64_bits(c.at(2, k)), testsupport::f64_bits(values[(k - 1) * 4 + 0]));
        EXPECT_EQ(testsupport::f64_bits(c.at(3, k)), testsupport::f64_bits(values[(k - 1) * 4 + 1]));
    }
    EXPECT_EQ(c.names, (std::vector<std::string>{"old", "base", "Real2"}));
}

TEST(EnsembleFileWrite, OpenFailure) {
    TempFolder dir;
    // The folder does not exist, so the file cannot be opened.
    const std::string f = dir.file("no_such_folder/x.jcb");
    const std::vector<double> v = {1.0};
    // On an open failure, the caller's message is recorded as given and the status is 1.
    EXPECT_EQ(write_ensemble_file(f, 1, 1, v, 1, {"", "a"}, {"", "r"}, "Cannot open file x.jcb for output."), 1);
    EXPECT_EQ(ctx().message, "Cannot open file x.jcb for output.");
}

TEST(EnsembleFileWrite, WriteFailure) {
    // A file size limit makes the writes beyond it fail, as a full disk would.
    TempFolder dir;
    const std::string f = dir.file("big.jcb");
    // 1000 entities by 4 realizations; this call leaves slot 0 of the entity and realization name
    // vectors unused.
    const std::vector<double> v(4000, 1.5);
    std::vector<std::string> entities(1001, "e");
    std::vector<std::string> reals = {"", "r1", "r2", "r3", "r4"};
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, writes past the limit fail with an error instead of ending the
    // process.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 1000 bytes is far less than the 64,000 bytes of elements alone, so the write fails partway.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are restored right after the call, before any assertion could
    // return early.
    const int status = write_ensemble_file(f, 1000, 4, v, 1000, entities, reals, "unused");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    // A failed write gives status 2, while a failed open gives 1.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ctx().message, "Error writing to file " + f + ".");
    EXPECT_EQ(unit_stream(ENSEMBLE_WRITE_UNIT), nullptr);
    // Nothing partial stays, under the file's name or its temporary one.
    EXPECT_FALSE(std::filesystem::exists(f));
    EXPECT_FALSE(std::filesystem::exists(f + ".tmp"));
}

TEST(EnsembleFileWrite, ElementCountLimit) {
    struct Case {
        std::int64_t entities, realizations;
        std::string atype;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {2147483647, 1, "parameter", 0, ""},
        {46341, 46340, "observation", 0, ""},
        {46341, 46341, "observation", 1,
         "Too many observations and realizations to record in an ensemble file: 2147488281 elements exceed the file "
         "format's limit of 2147483647."},
        {999999, 3000, "parameter", 1,
         "Too many parameters and realizations to record in an ensemble file: 2999997000 elements exceed the file "
         "format's limit of 2147483647."},
    };
    for (const auto& k : cases) {
        set_message("before");
        // A fitting count leaves the message alone; one that is too big names the kind of entity
        // given by atype.
        EXPECT_EQ(ensemble_element_count_fits(k.entities, k.realizations, k.atype), k.status) << k.entities;
        EXPECT_EQ(ctx().message, k.status == 0 ? "before" : k.message) << k.entities;
    }
    TempFolder dir;
    const std::string f = dir.file("x.jcb");
    // 65536 x 65536 = 4294967296 is reported whole, not wrapped to 32 bits. The call fails with
    // status 2 and the wording "entities", and no file is created even though the vectors are
    // empty.
    EXPECT_EQ(write_ensemble_file(f, 65536, 65536, {}, 65536, {}, {}, "unused"), 2);
    EXPECT_EQ(ctx().message,
              "Too many entities and realizations to record in an ensemble file: 4294967296 elements exceed the file "
              "format's limit of 2147483647.");
    EXPECT_FALSE(std::filesystem::exists(f));
}
