// A calibration of one of the examples run end to end by the built enk and
// enk_agent processes on 127.0.0.1, each test in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "example_support.h"
#include "testsupport/sockets.h"

namespace example_test {

// Deadlines, all generous: the runs take a few seconds on an idle machine.
inline constexpr int LISTEN_SECONDS = 30;
inline constexpr int RUN_SECONDS = 100;
inline constexpr int AGENT_END_SECONDS = 30;

// What a calibration of an example needs.
struct Example {
    std::string name;                // the case: the control file is NAME.orv
    fs::path source;                 // folder of the committed files
    std::vector<std::string> files;  // committed files for the manager and every agent
    std::string model;               // the built model program
    std::string model_name;          // its name in the agents' folders (the control file's command)
    std::vector<std::string> setup;  // programs run in the manager's folder with the control file
};

inline Example aquifer_example() {
    return {"aquifer", EXAMPLE_DIR, {"aquifer.orv", "aquifer.obs"}, AQUIFER_MODEL, "aquifer_model", {DRAW_ENSEMBLE}};
}

inline Example linear_example() {
    return {"linear", LINEAR_DIR, {"linear.orv", "linear.obs"}, LINEAR_MODEL, "linear_model",
            {DRAW_ENSEMBLE, LINEAR_NOISE}};
}

// One calibration of an example in a folder of its own: manager/ holds the
// control file, the example's data files and the ensembles its set-up
// programs write; agentN/ the control file, the data files and the model.
class Calibration {
public:
    Calibration(const Example& example, int agent_folders) : example_(example), root_("enk_e2e") {
        // Numbers must not depend on the BLAS library's threads.
        ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
        fs::create_directories(manager());
        for (const std::string& f : example_.files) fs::copy_file(example_.source / f, manager() / f);
        for (const std::string& program : example_.setup) {
            const ProgramResult r = run_program(manager(), program, {control_file()});
            EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        }
        for (int i = 1; i <= agent_folders; ++i) {
            fs::create_directories(agent_folder(i));
            for (const std::string& f : example_.files) fs::copy_file(example_.source / f, agent_folder(i) / f);
            fs::copy_file(example_.model, agent_folder(i) / example_.model_name);
        }
    }

    std::string control_file() const { return example_.name + ".orv"; }
    // A file of the manager's folder named after the case: file("rec") is CASE.rec.
    fs::path file(const std::string& suffix) const { return manager() / (example_.name + "." + suffix); }

    fs::path manager() const { return root_.path() / "manager"; }
    fs::path agent_folder(int i) const { return root_.path() / ("agent" + std::to_string(i)); }
    Process& enk() { return enk_; }
    Process& agent(int i) { return *agents_.at(i - 1); }
    int port() const { return port_; }

    // Starts enk (or another build of it) on a free port and waits until it
    // listens (its run management record exists). False when it ended
    // first.
    bool start_manager(const std::string& program = ENK_BINARY) {
        port_ = enk::testsupport::free_port();
        enk_.start(manager(), "enk", program, {control_file(), "/h", ":" + std::to_string(port_)});
        const bool listening = wait_until(
            [this] { return fs::exists(file("rmr")) || enk_.wait(0) >= 0; }, LISTEN_SECONDS);
        return listening && enk_.running();
    }

    // Starts the agent of folder i (its pid is the Process's).
    void start_agent(int i) {
        agents_.resize(std::max<std::size_t>(agents_.size(), i));
        agents_[i - 1] = std::make_unique<Process>(agent_folder(i), "agent", ENK_AGENT_BINARY,
                                                    std::vector<std::string>{control_file(), "/h",
                                                                             "127.0.0.1:" + std::to_string(port_)});
    }

    // Waits for enk's end, then for the agents' ends: an agent that enk
    // registered (its folder is on enk's screen) is ended by the terminate
    // command; one that started too late to take part is still trying to
    // connect and is stopped. Enk's exit status, or -1 when it did not end
    // in time.
    int finish() {
        const int status = enk_.wait(RUN_SECONDS);
        if (status < 0) {
            ADD_FAILURE() << "enk did not end within " << RUN_SECONDS << " s; screen:\n" << enk_.out();
            return -1;
        }
        const std::string screen = enk_.out();
        for (std::size_t i = 1; i <= agents_.size(); ++i) {
            Process* a = agents_[i - 1].get();
            if (a == nullptr || !a->running()) continue;
            const std::string shown = "Agent working directory: \"" + agent_folder(static_cast<int>(i)).string() + "\"";
            if (screen.find(shown) != std::string::npos) {
                EXPECT_EQ(a->wait(AGENT_END_SECONDS), 0) << "agent " << i << ": " << a->err();
            } else {
                a->stop();
            }
        }
        return status;
    }

    // Makes every agent's model wait, before each run, until the file "go"
    // exists in the calibration's folder, so that no run is done before all
    // agents are there (see release_when_agents_appear).
    void hold_runs() {
        for (int i = 1;; ++i) {
            const fs::path folder = agent_folder(i);
            if (!fs::exists(folder)) break;
            const std::string& model = example_.model_name;
            fs::rename(folder / model, folder / (model + ".real"));
            write_file(folder / model,
                       "#!/bin/sh\nwhile [ ! -e ../go ]; do sleep 0.02; done\nexec ./" + model + ".real \"$@\"\n");
            fs::permissions(folder / model, fs::perms::owner_all, fs::perm_options::add);
        }
    }

    // Waits until enk's screen shows `count` agents, then lets the held runs
    // go. False when they did not all appear in time.
    bool release_when_agents_appear(int count) {
        const bool all = wait_until(
            [&] { return appeared_agents() >= count || !enk_.running(); }, LISTEN_SECONDS);
        write_file(root_.path() / "go", "");
        return all && appeared_agents() >= count;
    }

    int appeared_agents() const {
        const std::string screen = read_file(manager() / "enk.out");
        int n = 0;
        for (std::size_t at = screen.find("New agent has appeared:-"); at != std::string::npos;
             at = screen.find("New agent has appeared:-", at + 1)) {
            ++n;
        }
        return n;
    }

    // Starts enk and `agents` agents and runs the calibration to its end.
    int run(int agents) {
        if (!start_manager()) {
            ADD_FAILURE() << "enk did not start listening; screen:\n" << enk_.out() << enk_.err();
            return -1;
        }
        for (int i = 1; i <= agents; ++i) start_agent(i);
        return finish();
    }

private:
    Example example_;
    TempFolder root_;
    int port_ = 0;
    Process enk_;
    std::vector<std::unique_ptr<Process>> agents_;
};


}  // namespace example_test
