// The harness's own handling of a failure that real parts cannot provoke:
// a fork that fails while the test has a child of its own. The fault layer
// (tests/fault) is preloaded into this test process itself, failing its
// second fork; the first starts the bridge.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "process.h"

using namespace testsupport;

namespace {

// run_here must fail the set-up when it cannot fork, and leave alone the
// children the test already has: waiting on "any child" would take the
// status of a bridge that ended meanwhile and that the test has yet to
// collect, and the test would then wait on, and signal, a pid no longer its.
TEST_F(Teleslot, RunHereWhoseForkFailsLeavesTheTestsBridgeToIt)
{
    const char *faults = getenv("FAULTS");
    ASSERT_TRUE(faults != nullptr && std::string(faults) == "fork:2=EAGAIN")
        << "run this case with the fault layer preloaded and FAULTS=fork:2=EAGAIN";
    start({});
    const pid_t pid = bridge->pid();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Ended, and not reaped yet: the harness has its status to collect.
    const auto deadline = deadline_after(10);
    while (process_stat_field(pid, 3) != "Z" && millis_left(deadline) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(process_stat_field(pid, 3), "Z");

    try {
        const run_result got = run_here({"true"});
        ADD_FAILURE() << "run_here went on after its fork failed, with status " << got.status;
    } catch (const std::runtime_error &failure) {
        EXPECT_NE(std::string(failure.what()).find("fork"), std::string::npos) << failure.what();
    }
    EXPECT_EQ(bridge->wait_exit(5), 128 + SIGTERM);
}

}  // namespace
