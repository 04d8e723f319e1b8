// The agent's server address: numeric only, since the static program has no name service.
#include "agent/channel.h"

#include <gtest/gtest.h>

#include <string>

namespace kes::agent {
namespace {

TEST(ServerAddress, NumericAddressesAndPortsOnly) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    } cases[] = {
        {"192.168.0.1:7447", true, "192.168.0.1", 7447},
        {"[::1]:7447", true, "::1", 7447},
        {"[fe80::1]:65535", true, "fe80::1", 65535},
        {"localhost:1", true, "127.0.0.1", 1},
        {"engine.example:7447", false, "", 0}, // a name would need a lookup
        {"192.168.0.1", false, "", 0},
        {"192.168.0.1:", false, "", 0},
        {":7447", false, "", 0},
        {"192.168.0.1:0", false, "", 0},
        {"192.168.0.1:65536", false, "", 0},
        {"192.168.0.1:+80", false, "", 0},
        {"192.168.0.256:80", false, "", 0},
        {"::1:7447", false, "", 0}, // IPv6 needs its brackets
        {"[::1]7447", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        std::string host = "unchanged";
        std::uint16_t port = 9;
        ASSERT_EQ(parseServer(k.text, host, port), k.ok);
        if (k.ok) {
            EXPECT_EQ(host, k.host);
            EXPECT_EQ(port, k.port);
        } else {
            EXPECT_EQ(host, "unchanged");
            EXPECT_EQ(port, 9);
        }
    }
}

} // namespace
} // namespace kes::agent
