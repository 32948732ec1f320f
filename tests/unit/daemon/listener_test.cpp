// The daemon's TCP listen address: what parses, its canonical text, and which addresses count
// as loopback (the daemon warns about any other).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/listener.hpp"

namespace kestrum::daemon {
namespace {

TEST(SocketAddressText, ParsesLiteralAddressesOnly) {
    struct Case {
        std::string text;
        std::string canonical;
        bool loopback;
    };
    const std::vector<Case> good = {
        {"127.0.0.1:50050", "127.0.0.1:50050", true},
        {"127.8.9.10:0", "127.8.9.10:0", true},
        {"0.0.0.0:50050", "0.0.0.0:50050", false},
        {"10.1.2.3:65535", "10.1.2.3:65535", false},
        {"[::1]:80", "[::1]:80", true},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80", true},
        {"[::]:80", "[::]:80", false},
        {"[::ffff:127.0.0.1]:9", "[::ffff:127.0.0.1]:9", true},
        {"[FE80:0::1]:9", "[fe80::1]:9", false},
        {"1.2.3.4:007", "1.2.3.4:7", false},
    };
    for (const auto& c : good) {
        SocketAddress a = parse_socket_address(c.text);
        EXPECT_EQ(a.canonical, c.canonical) << c.text;
        EXPECT_EQ(a.loopback, c.loopback) << c.text;
    }
    const std::vector<std::string> bad = {
        "", "localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80",
        " 127.0.0.1:80", "127.0.0.1:80 ", "127.0.0.01:80", "1.2.3:80", "::1:80", "[::1]", "[::1]80", "[::1]:",
        "[localhost]:80", "256.0.0.1:80", "127.0.0.1:8x",
    };
    for (const auto& text : bad) {
        try {
            parse_socket_address(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "invalid socket address syntax") << text;
        }
    }
}

}  // namespace
}  // namespace kestrum::daemon
