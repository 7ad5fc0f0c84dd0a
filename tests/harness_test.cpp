// The harness's own promises that hold on every leg, the board's included
// (its harness, board_smoke_test, holds these cases too): a case always
// gets its own bridge, and a read that fails is never an answer.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

// A read of the machine where the programs run gives what is there, tells a
// thing that is not there (an answer: a process that has ended, a file that
// was never made), and fails the set-up, naming the path, on a read that
// fails otherwise: no check of absence can pass on a read that failed.
TEST(HarnessReads, TellWhatIsNotThereFromAReadThatFailed)
{
    std::string bytes;
    std::vector<std::string> names;
    EXPECT_TRUE(read_if_there("/proc/net/tcp", &bytes));
    EXPECT_NE(bytes.find("local_address"), std::string::npos) << bytes;
    EXPECT_TRUE(list_dir_if_there("/proc", &names));
    EXPECT_FALSE(names.empty());
    EXPECT_FALSE(read_if_there("/nonexistent/file", &bytes));
    EXPECT_FALSE(read_link_if_there("/nonexistent/link", &bytes));
    EXPECT_FALSE(list_dir_if_there("/nonexistent/dir", &names));

    // A process that has ended is no longer there: not an error.
    auto ended = the_target().start({teleslot_path()}, {});
    int status = 0;
    for (const auto deadline = deadline_after(20); !ended->ended(&status) && millis_left(deadline) > 0;)
        ended->wait_for_news(20);
    ASSERT_TRUE(ended->ended(&status));
    EXPECT_EQ(process_stat_field(ended->pid(), 3), "");
    EXPECT_TRUE(descriptors_of(ended->pid()).empty());
    EXPECT_EQ(descriptor_target(ended->pid(), 0), "");

    // Reads that fail, of things that are there: a directory read as a file
    // (EISDIR), a file listed as a directory (ENOTDIR), a file read as a
    // link (EINVAL).
    const struct {
        const char *path;
        std::function<void()> read;
    } failing[] = {
        {"/proc", [&] { read_if_there("/proc", &bytes); }},
        {"/proc/net/tcp", [&] { list_dir_if_there("/proc/net/tcp", &names); }},
        {"/proc/net/tcp", [&] { read_link_if_there("/proc/net/tcp", &bytes); }},
    };
    for (const auto &c : failing) {
        try {
            c.read();
            ADD_FAILURE() << "a failed read of " << c.path << " passed for an answer";
        } catch (const std::runtime_error &failure) {
            const std::string text = failure.what(), path = c.path;
            EXPECT_TRUE(text.find(" " + path + ": ") != std::string::npos ||
                        text.find(" " + path + " on the board: ") != std::string::npos)
                << text;
        }
    }
}

}  // namespace
