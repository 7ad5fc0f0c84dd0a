// The harness's own promises that hold on every leg, the board's included
// (its harness, board_smoke_test, holds these cases too): a case always
// gets its own bridge.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "bridge_fixture.h"
#include "bridge_harness.h"

using namespace testsupport;

namespace {

// A second bridge on a port where the first listens cannot listen itself,
// and ends: its set-up fails, naming the port, and the first bridge's
// listener is never taken for the second's (as another case's bridge would
// be, on a port handed out twice).
TEST_F(Teleslot, StartBridgeTakesNoOtherProcesssListenerForItsBridge)
{
    start({});
    const std::string where = "port " + std::to_string(port);
    try {
        auto second = start_bridge(port, line.path());
        ADD_FAILURE() << "start_bridge took the listener on " << where << " for its bridge (pid " << second->pid()
                      << "); the first bridge is pid " << bridge->pid();
    } catch (const std::runtime_error &failure) {
        const std::string text = failure.what();
        const size_t at = text.find(where);
        EXPECT_TRUE(at != std::string::npos && !isdigit(static_cast<unsigned char>(text[at + where.size()])))
            << "the failure does not name " << where << ": " << text;
    }
    EXPECT_TRUE(bridge->running());
}

}  // namespace
