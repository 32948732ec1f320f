// The daemon's TCP listen address: what parses, its canonical text, and which addresses count
// as loopback (the daemon warns about any other); and what the start-up does with an existing
// socket at its Unix socket path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/listener.hpp"
#include "fixtures/test_support.hpp"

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

ino_t inode_of(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A socket whose listener is full (backlog 0, one connection pending and never accepted) still
// has someone serving on it: the probe's connect answers EAGAIN, and the socket is kept.
TEST(StaleSocket, OnlyASocketNobodyListensOnIsRemoved) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "s.sock").string();

    remove_stale_socket(path);  // nothing there: nothing happens

    {
        Listener live = bind_unix_listener(path);
        ASSERT_EQ(::listen(live.get(), 0), 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), path.size());
        Listener pending(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(pending.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        for (int round = 0; round < 2; ++round) {  // with and without the pending connection
            const ino_t before = inode_of(path);
            try {
                remove_stale_socket(path);
                FAIL() << "a served socket was accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "refusing to use UDS path " + path + ": another process is serving on it");
            }
            EXPECT_EQ(inode_of(path), before);
            pending = Listener();
        }
    }
    // The listener is closed: the file is a leftover and goes.
    ASSERT_NE(inode_of(path), 0u);
    remove_stale_socket(path);
    EXPECT_EQ(inode_of(path), 0u);
}

}  // namespace
}  // namespace kestrum::daemon
