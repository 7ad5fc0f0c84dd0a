// The fixture of the bridge's end-to-end tests: a bridge in the foreground
// on the target's serial line, and clients whose session has the line set up.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge_harness.h"

namespace testsupport {

// Descriptors of pid that point at path.
inline std::vector<int> descriptors_on(pid_t pid, const std::string &path)
{
    std::vector<int> found;
    for (const auto &entry : descriptors_of(pid))
        if (entry.second == path)
            found.push_back(entry.first);
    return found;
}

// "ping" from the client reaches the line and "pong" from the line reaches
// the client. With `after_stream`, bytes the line streamed before may still
// be on their way ahead of "pong".
inline void expect_both_ways(tcp_client &client, serial_line &line, bool after_stream = false)
{
    EXPECT_TRUE(client.send("ping"));
    EXPECT_EQ(line.receive(4), "ping");
    EXPECT_TRUE(line.send("pong"));
    if (!after_stream) {
        EXPECT_EQ(client.receive(4), "pong");
        return;
    }
    const std::string got = client.receive_until("pong", 10);
    EXPECT_TRUE(got.size() >= 4 && got.compare(got.size() - 4, 4, "pong") == 0) << got.size();
}

class Teleslot : public testing::Test {
protected:
    // Starts the bridge in the foreground on the line.
    void start(const std::vector<std::string> &extra, const std::string &speed = "9600",
               const start_options &options = {})
    {
        bridge.reset();
        port = free_port();
        bridge = start_bridge(port, line.path(), extra, options, speed);
    }

    // A client whose session has the line set up.
    std::unique_ptr<tcp_client> session()
    {
        line.cook();
        auto client = std::make_unique<tcp_client>(port);
        if (!client->ok())
            setup_failed("could not connect to port " + std::to_string(port));
        if (!line.wait_raw(20))
            setup_failed("the line was not set up: " + line.settings() + "\n" + bridge->err());
        return client;
    }

    serial_line &line = open_line();
    int port = 0;
    std::unique_ptr<bridge_process> bridge;
};

}  // namespace testsupport
