// The run package manager end to end: real enk_agent processes on
// 127.0.0.1 carry out packages of runs; every return path.
#include <signal.h>

#include <cmath>

#include "foundation/text.h"
#include "package_session.h"

namespace enk::agenttest {
namespace {

constexpr double kFailed = -1.1e300;
constexpr double kAbandoned = -1.22e300;

TEST_F(PackageTest, OneAgentCompletesThePackageWithResultsUnderTheirRunNumbers) {
    control_data().run_management.PARSAVERUN = 1;
    start_agent(1);
    std::vector<RunValues> runs;
    for (int r = 1; r <= 13; ++r) runs.push_back({static_cast<double>(r), 100.0 * r});
    store_runs(runs);
    PackageArgs a;
    run_package(13, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(a.hard_stop_reached, 0);
    for (int r = 1; r <= 13; ++r) {
        EXPECT_EQ(outputs(r), expected(runs[r - 1])) << r;
        EXPECT_EQ(returned_parameters(r), (std::vector<double>{runs[r - 1].p1, runs[r - 1].p2})) << r;
        EXPECT_TRUE(has_event("model run " + std::to_string(r) + " initiated using agent 1.")) << all_events();
        EXPECT_TRUE(has_event("model run " + std::to_string(r) + " completed by agent 1.")) << all_events();
    }
    // Progress: five blanks and twelve counts a line, the last count ends it.
    const std::string s = screen();
    EXPECT_NE(s.find("    - number of runs completed...\n"
                     "          1     2     3     4     5     6     7     8     9    10    11    12\n"
                     "         13\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("\n    Waiting for at least one agent to appear....\n"), std::string::npos);
    // PARSAVERUN: the record names the package, each run's values are kept.
    EXPECT_NE(read_file("case.rmr").find("\n\n   Run package index = 2\n"), std::string::npos);
    EXPECT_EQ(read_file("case.par.2_7"),
              "  single point\n"
              "            p1     7.000000000000000         1.000000         0.000000    \n"
              "            p2     700.0000000000000         1.000000         0.000000    \n");
    EXPECT_EQ(run_management().agents.successes[1], 13);
    EXPECT_EQ(run_package_state().node_run[1], 0);
    EXPECT_TRUE(std::filesystem::exists("case.rme"));
}

TEST_F(PackageTest, ThreeAgentsShareThePackage) {
    for (int k = 1; k <= 3; ++k) start_agent(k);
    wait_for_agents(3);
    std::vector<RunValues> runs;
    for (int r = 1; r <= 12; ++r) runs.push_back({1100.0, static_cast<double>(r)});  // 100 ms each
    store_runs(runs);
    PackageArgs a;
    run_package(12, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    std::vector<int> per_node(4, 0);
    for (int r = 1; r <= 12; ++r) {
        EXPECT_EQ(outputs(r), expected(runs[r - 1])) << r;
        const int node = node_of(r);
        ASSERT_GE(node, 1);
        ASSERT_LE(node, 3);
        per_node[node] += 1;
        EXPECT_TRUE(has_event("model run " + std::to_string(r) + " completed by agent " + std::to_string(node) + "."));
    }
    for (int n = 1; n <= 3; ++n) {
        EXPECT_GE(per_node[n], 1) << all_events();
        EXPECT_EQ(run_management().agents.successes[n], per_node[n]);
    }
}

TEST_F(PackageTest, FailedModelRunsCountAsCompleteOrAreRetriedOnce) {
    start_agent(1);
    store_runs({{1.0, 1.0}, {-1.0, 2.0}, {3.0, 3.0}});
    PackageArgs a;
    run_package(3, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    bool failed = false;
    EXPECT_EQ(outputs(2, &failed), (std::vector<double>{kFailed, kFailed, kFailed}));
    EXPECT_TRUE(failed);
    EXPECT_EQ(outputs(3), expected({3.0, 3.0}));
    EXPECT_TRUE(has_event("model run 2 undertaken by agent 1 terminated in failure.")) << all_events();
    EXPECT_EQ(run_management().agents.failures[1], 1);
    EXPECT_EQ(run_management().agents.successes[1], 2);

    // Without continue_on_failure the run is tried once more, then the
    // package fails naming the run.
    package_.run_tag[2] = 5;
    a.continue_on_failure = 0;
    a.package_index = 3;
    run_package(3, a);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.RUN_FAIL, 2);
    EXPECT_EQ(a.RUN_REASON_IFAIL, 5);
    EXPECT_EQ(a.failures[2], 1);
    EXPECT_TRUE(has_event("model run failure using agent 1; will attempt model run 2 one more time."));
    const std::string ident = trim_right(run_management().agents.identification[1]);
    EXPECT_EQ(ctx().message, "Model run failure was incurred by agent 1 identified as \"" + ident +
                                 "\". See screen printout of pertinent agent for error message details. See file "
                                 "case.per for offending parameter set.");
}

TEST_F(PackageTest, ACommandIndexTheAgentDoesNotKnowEndsThePackage) {
    start_agent(1);
    store_runs({{1.0, 1.0}});
    package_.command_index[1] = 2;
    PackageArgs a;
    run_package(1, a);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(ctx().message,
              "The ORVA control file employed by KV_ORVA has a different NUMCOM setting from that employed by "
              "agent number 1. This agent was asked to use a model command with an out-of-range index according "
              "to the ORVA control file which it is using.");
    EXPECT_EQ(run_management().agents.successes[1], 0);
    EXPECT_EQ(run_management().agents.failures[1], 0);
}

// Kills (SIGKILL) the agent whose model is working on the held run (p1 -7)
// with the given p2, as soon as it starts, and then releases the run, so
// that the kill falls while the run is out however late this thread comes;
// runs beside the package manager.
std::thread kill_agent_on_run(std::vector<std::unique_ptr<AgentProcess>>& agents, double p2,
                              const std::filesystem::path& release_file) {
    std::vector<std::pair<pid_t, std::filesystem::path>> targets;
    for (auto& a : agents) targets.emplace_back(a->pid(), a->folder());
    const std::string mark = std::to_string(static_cast<int>(p2)) + ".000000";
    return std::thread([targets, mark, release_file] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& [pid, folder] : targets) {
                if (read_file(folder / "model.in").find(mark) != std::string::npos) {
                    ::kill(pid, SIGKILL);
                    write_file(release_file, "");
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        write_file(release_file, "");
    });
}

TEST_F(PackageTest, AnAgentKilledMidRunLosesItsRunToAnother) {
    start_agent(1);
    start_agent(2);
    wait_for_agents(2);
    // Run 1 is held; whoever takes it is killed once its model runs.
    store_runs({{-7.0, 777.0}, {1.0, 2.0}, {1.0, 3.0}});
    std::thread killer = kill_agent_on_run(agents_, 777.0, temp_.path() / "release777");
    PackageArgs a;
    run_package(3, a);
    killer.join();

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(outputs(1), expected({-7.0, 777.0}));
    EXPECT_EQ(outputs(2), expected({1.0, 2.0}));
    const std::vector<std::string> ev = events();
    int lost = 0;
    for (const std::string& e : ev) {
        if (e.find("communications failure with agent ") == 0) {
            ++lost;
            EXPECT_NE(e.find("; model run 1 will be re-assigned to another agent."), std::string::npos) << e;
        }
    }
    EXPECT_EQ(lost, 1) << all_events();
    const int survivor = node_of(1);
    EXPECT_TRUE(has_event("model run 1 completed by agent " + std::to_string(survivor) + ".")) << all_events();
    EXPECT_EQ(run_management().agents.receive_state[3 - survivor], 0);
}

TEST_F(PackageTest, AnAgentThatReconnectsIsRegisteredAgainAndTakesTheRunsBack) {
    AgentProcess& first = start_agent(1);
    wait_for_agents(1);
    store_runs({{-7.0, 555.0}, {1.0, 2.0}});
    std::thread killer = kill_agent_on_run(agents_, 555.0, temp_.path() / "release555");
    // The same agent comes back from the same folder once the first is gone.
    std::thread restarter([&] {
        killer.join();
        first.wait(30000);  // killed: reaped at once, however busy the machine
        start_agent(1);
    });
    PackageArgs a;
    run_package(2, a);
    restarter.join();

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(outputs(1), expected({-7.0, 555.0}));
    EXPECT_EQ(outputs(2), expected({1.0, 2.0}));
    const std::string folder = std::filesystem::canonical(temp_.path() / "agent1").string();
    int registrations = 0;
    for (const std::string& e : events()) {
        if (e.find("index of 1 assigned to agent working in directory \"") == 0 &&
            e.find("\\\\" + folder + "\".") != std::string::npos) {
            ++registrations;
        }
    }
    EXPECT_EQ(registrations, 2) << all_events();
    EXPECT_TRUE(has_event("communications failure with agent 1; model run 1 will be re-assigned to another agent."));
    EXPECT_TRUE(has_event("model run 1 completed by agent 1.")) << all_events();
}

TEST_F(PackageTest, ASecondConnectionOfABusyAgentTakesOverItsRun) {
    start_agent(1);
    wait_for_agents(1);
    // The run lasts until the manager has seen the second connection.
    store_runs({{-7.0, 9.0}});
    release_when([](const std::string& e) { return e == "node 2 is new version of node 1."; }, 9);
    // Another connection from the same folder while node 1 is busy: the same
    // agent as far as the manager can tell.
    start_agent(1);
    PackageArgs a;
    run_package(1, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(outputs(1), expected({-7.0, 9.0}));
    EXPECT_TRUE(has_event("node 2 is new version of node 1.")) << all_events();
    EXPECT_TRUE(has_event("job 1 assigned unstarted status.")) << all_events();
    EXPECT_TRUE(has_event("model run 1 completed by agent 2.")) << all_events();
}

TEST_F(PackageTest, LateRunsAreAbandonedAndTheirResultsDroppedInTheNextPackage) {
    control_data().run_management.RUN_ABANDON_FAC = 2.0;
    start_agent(1);
    start_agent(2);
    wait_for_agents(2);
    // Run 5 lasts until the package is over.
    std::vector<RunValues> runs = {{1010.0, 1.0}, {1010.0, 2.0}, {1010.0, 3.0}, {1010.0, 4.0}, {-7.0, 5.0}};
    store_runs(runs);
    PackageArgs a;
    a.abandon_mode = 1;
    run_package(5, a);

    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(a.abandon_mode, -1);
    bool failed = false;
    EXPECT_EQ(outputs(5, &failed), (std::vector<double>{kAbandoned, kAbandoned, kAbandoned}));
    EXPECT_TRUE(failed);
    for (int r = 1; r <= 4; ++r) EXPECT_EQ(outputs(r), expected(runs[r - 1]));
    const int slow = node_of(5);
    EXPECT_TRUE(has_event("model run 5 on agent " + std::to_string(slow) + " abandoned because taking too long."))
        << all_events();
    EXPECT_EQ(run_package_state().node_run[slow], -999);

    // The next package: the slow agent's late result comes while its run
    // lasts, and is dropped; its run's stored outputs stay as they are.
    release(5);
    const std::string dropped = "model run completed by agent " + std::to_string(slow) +
                                "; old run so results not needed.";
    release_when([dropped](const std::string& e) { return e == dropped; }, 11);
    store_runs({{-7.0, 11.0}});
    a.package_index = 3;
    run_package(1, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(outputs(1), expected({-7.0, 11.0}));
    EXPECT_EQ(outputs(5), (std::vector<double>{kAbandoned, kAbandoned, kAbandoned}));
    EXPECT_TRUE(has_event(dropped)) << all_events();
    EXPECT_EQ(run_management().agents.abandons[slow], 1);
}

TEST_F(PackageTest, AnOverdueRunMayGoToASecondAgent) {
    control_data().run_management.RUN_SLOW_FAC = 3.0;
    start_agent(1);
    start_agent(2);
    wait_for_agents(2);
    // Run 5 lasts until the manager has given it up as overdue. The other
    // runs last 0.3 s, so the bound (three times their mean) is far longer
    // than the second agent's copy of run 5, which starts about when the run
    // is released: however busy the machine, that copy is not overdue too.
    std::vector<RunValues> runs = {{1300.0, 1.0}, {1300.0, 2.0}, {1300.0, 3.0}, {1300.0, 4.0}, {-7.0, 5.0}};
    store_runs(runs);
    // (On a busy machine one of the short runs may be found overdue first.)
    release_when(
        [](const std::string& e) {
            return e.rfind("overdue run using agent ", 0) == 0 &&
                   e.find("; model run 5 may be re-assigned to another agent.") != std::string::npos;
        },
        5);
    PackageArgs a;
    a.allow_overdue_reassign = 1;
    run_package(5, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    for (int r = 1; r <= 5; ++r) EXPECT_EQ(outputs(r), expected(runs[r - 1])) << r;
    // Run 5 was started twice: first by the agent that was given it up as
    // overdue, then by the other one.
    int initiated = 0;
    int first = 0;
    for (const std::string& e : events()) {
        if (e.rfind("model run 5 initiated using agent ", 0) == 0) {
            ++initiated;
            if (first == 0) first = std::atoi(e.c_str() + 34);
        }
    }
    EXPECT_EQ(initiated, 2) << all_events();
    EXPECT_TRUE(has_event("overdue run using agent " + std::to_string(first) +
                          "; model run 5 may be re-assigned to another agent."))
        << all_events();
}

TEST_F(PackageTest, LeadingRunsCompleteBeforeTheOthersStart) {
    start_agent(1);
    start_agent(2);
    wait_for_agents(2);
    store_runs({{1.0, 1.0}, {1.0, 2.0}, {1.0, 3.0}});
    PackageArgs a;
    a.lead_run_count = 1;
    run_package(3, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    const std::vector<std::string> ev = events();
    std::size_t done1 = ev.size(), start2 = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].rfind("model run 1 completed by agent ", 0) == 0) done1 = i;
        if (ev[i].rfind("model run 2 initiated using agent ", 0) == 0) start2 = i;
    }
    EXPECT_LT(done1, start2) << all_events();
    EXPECT_NE(screen().find("\n    Observation re-referencing run completed. Waiting 0 seconds...     "),
              std::string::npos)
        << screen();
}

TEST_F(PackageTest, TheStopFileEndsThePackageAtItsHundredAndFirstPass) {
    start_agent(1);
    wait_for_agents(1);
    // The runs are held until the package has ended, so that however slow
    // the passes of a busy machine, no run ends first. A hundred and one
    // passes of 5 ms take half a second idle; the bound leaves room for a
    // busy machine, and a package that waited for the runs would last a
    // minute.
    store_runs({{-7.0, 1.0}, {-7.0, 2.0}});
    write_file("orva.stp", "1\n");
    PackageArgs a;
    const auto start = std::chrono::steady_clock::now();
    run_package(2, a);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    release(1);
    release(2);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(run_management().stop_code, 1);
    EXPECT_NE(screen().find("\n ENK_KV execution has been STOPPED: tidying up...\n"), std::string::npos);
    // The busy agent keeps its run: no result of it will be dropped.
    EXPECT_EQ(run_package_state().node_run[1], 1);
    EXPECT_TRUE(std::filesystem::exists("case.rme"));
}

TEST_F(PackageTest, TheHardTimeLimitEndsThePackage) {
    control_data().settings.stop_hours_kind = 1;
    control_data().settings.stop_hours = 0.5;
    ctx().start_hours = get_wall_clock_seconds() / 3600.0 - 1.0;
    start_agent(1);
    wait_for_agents(1);
    // Held until the package has ended: the run cannot end it first.
    store_runs({{-7.0, 1.0}});
    PackageArgs a;
    run_package(1, a);
    release(1);
    EXPECT_EQ(a.hard_stop_reached, 1);
    EXPECT_EQ(a.status, 1);
}

TEST_F(PackageTest, AnEmptyPackageReturnsAtOnce) {
    PackageArgs a;
    run_package(0, a);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(screen(), "\n    Waiting for at least one agent to appear....\n");
    EXPECT_TRUE(run_management().package_has_run);
}

TEST_F(PackageTest, ARestartFileThatCannotBeWrittenIsNotedAndSwitchedOff) {
    start_agent(1);
    store_runs({{1.0, 1.0}, {1.0, 2.0}});
    PackageArgs a;
    a.restart_mode = 1;
    a.restart_unit = 77;
    a.restart_id = 7;
    a.restart_file_name = "no_such_folder/restart.dat";
    run_package(2, a);
    EXPECT_EQ(a.status, 0) << ctx().message;
    EXPECT_EQ(a.restart_mode, 0);
    EXPECT_EQ(outputs(2), expected({1.0, 2.0}));
    EXPECT_TRUE(has_event("Error writing to file no_such_folder/restart.dat.")) << all_events();
}

TEST_F(PackageTest, RestartFileResultsCompleteThePackageWithoutAgents) {
    {
        std::string bytes = le_i32(7);
        for (int r = 1; r <= 2; ++r) {
            bytes += le_i32(r);
            for (int j = 1; j <= kOutputs; ++j) bytes += le_f64(10.0 * r + j);
        }
        write_file("restart.dat", bytes);
    }
    PackageArgs a;
    a.restart_mode = 2;
    a.restart_unit = 77;
    a.restart_id = 7;
    a.restart_file_name = "restart.dat";
    a.work.assign(kOutputs + 1, 0.0);
    run_package(2, a);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.restart_mode, 2);
    EXPECT_EQ(outputs(2), (std::vector<double>{21.0, 22.0, 23.0}));
    EXPECT_NE(screen().find("    Results from 2 model runs read from restart file.\n"), std::string::npos);
    // The file was written afresh with what is complete.
    const std::string again = read_file("restart.dat");
    ASSERT_EQ(again.size(), 4u + 2 * (4 + 8 * kOutputs));
    EXPECT_EQ(i32_at(again, 0), 7);
    EXPECT_EQ(i32_at(again, 4), 1);
    EXPECT_EQ(f64_at(again, 8), 11.0);
}

}  // namespace
}  // namespace enk::agenttest
