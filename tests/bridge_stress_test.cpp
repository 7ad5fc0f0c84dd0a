// teleslot under load, each case bounded in time: many clients in a row,
// and megabytes each way in one session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bridge_fixture.h"
#include "bridge_harness.h"
#include "process.h"

using namespace testsupport;

namespace {

// FNV-1a, to compare megabytes without printing them.
uint64_t digest(const std::string &bytes)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char byte : bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return hash;
}

class TeleslotStress : public Teleslot {
protected:
    void SetUp() override { start({"-D", "1"}); }
};

TEST_F(TeleslotStress, ServesTwoHundredClientsInARowWithoutLeakingDescriptors)
{
    const size_t before = descriptors_of(bridge->pid()).size();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 200; ++i) {
        auto client = session();
        const std::string ping = "ping " + std::to_string(i);
        ASSERT_TRUE(client->send(ping)) << i;
        ASSERT_EQ(line.receive(ping.size()), ping) << i;
        ASSERT_TRUE(line.send("pong")) << i;
        ASSERT_EQ(client->receive(4), "pong") << i;
    }
    ASSERT_TRUE(bridge->wait_output_times("Connection closed\n", 200, 20));
    // The bridge prints that line before it closes the last client's socket,
    // so the count may take a moment to come back; a leak never does.
    size_t now = 0;
    holds_in_a_row([&] { return (now = descriptors_of(bridge->pid()).size()) == before; }, 1,
                   std::chrono::milliseconds(10), 5);
    EXPECT_EQ(now, before);
}

TEST_F(TeleslotStress, CarriesEightMebibytesEachWayInOneSession)
{
    auto client = session();
    const std::string up = pattern(8 << 20, 11), down = pattern(8 << 20, 12);
    const double limit = 120;
    std::string at_line, at_client;
    bool sent_up = false, sent_down = false;
    std::thread client_sender([&] { sent_up = client->send(up, limit); });
    std::thread line_sender([&] { sent_down = line.send(down, limit); });
    std::thread line_reader([&] { at_line = line.receive(up.size(), limit); });
    at_client = client->receive(down.size(), limit);
    client_sender.join();
    line_sender.join();
    line_reader.join();
    EXPECT_TRUE(sent_up && sent_down);
    EXPECT_EQ(at_line.size(), up.size());
    EXPECT_EQ(digest(at_line), digest(up)) << "client to line: bytes lost or reordered";
    EXPECT_EQ(at_client.size(), down.size());
    EXPECT_EQ(digest(at_client), digest(down)) << "line to client: bytes lost or reordered";
    EXPECT_TRUE(bridge->running());
}

}  // namespace
