/*
 * Checks how the address a listener is bound to becomes the endpoint text for peers, how interface
 * addresses are filtered for that, and how "host:port" text becomes socket addresses.
 * resolve_bound_endpoint is handed a lister, a callable that returns addresses of one family, so
 * fixed lists can replace the machine's own. select_interface_ips is tested on hand-made entries
 * and then joined to the resolver through such a lister. Name lookups need a running runtime,
 * which run and error_of supply.
 */
#include <gtest/gtest.h>

#include <map>

#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/endpoint/endpoint.hpp"
#include "test_util.hpp"

namespace kestrum::transport::endpoint {
namespace {

using kestrum::testing::run;
using test::error_of;

Address ip(const char* text) { return boost::asio::ip::make_address(text); }
SocketAddr bound(const char* address, unsigned short port) { return SocketAddr(ip(address), port); }

// A stand-in for the interface list: fixed addresses per family.
InterfaceIps fixed(std::vector<const char*> v4, std::vector<const char*> v6) {
    // Both lists are captured by value, so the lister stays usable after this function returns.
    // List order is kept, because the resolver's choice depends on which address comes first.
    return [v4, v6](bool want_ipv6) {
        std::vector<Address> out;
        for (const char* a : want_ipv6 ? v6 : v4) out.push_back(ip(a));
        return out;
    };
}

// One row of the table: the text that was asked for, the address that was really bound, and what
// each interface family offers. The port is not a column, since each row binds 41234. detected is
// compared only in rows where logged_ip is set.
struct Case {
    const char* requested;
    const char* bound_ip;
    std::vector<const char*> v4;
    std::vector<const char*> v6;
    const char* expected;
    const char* logged_ip;  // nullptr: no "resolved wildcard endpoint host" event
    bool detected;
};

TEST(ResolveBoundEndpointTest, Table) {
    const std::vector<Case> cases = {
        // Wildcard IPv4: the first non-loopback interface address.
        {"0.0.0.0:0", "0.0.0.0", {"127.0.0.1", "10.1.2.3"}, {}, "10.1.2.3:41234", "10.1.2.3", true},
        // Wildcard IPv6 with only lo: the second pass takes the loopback address.
        {"[::]:0", "::", {}, {"::1"}, "[::1]:41234", "::1", true},
        {"[::]:0", "::", {}, {"::1", "fe80::1"}, "[fe80::1]:41234", "fe80::1", true},
        // Nothing up (or unreadable): the loopback fall-back.
        {"0.0.0.0:0", "0.0.0.0", {}, {}, "127.0.0.1:41234", "127.0.0.1", false},
        {"[::]:0", "::", {}, {}, "[::1]:41234", "::1", false},
        // The family of the bound address decides, not the request.
        {"0.0.0.0:0", "::", {"10.1.2.3"}, {"fd00::7"}, "[fd00::7]:41234", "fd00::7", true},
        // Concrete hosts are kept; the port is the bound one.
        {"127.0.0.1:0", "127.0.0.1", {"10.1.2.3"}, {}, "127.0.0.1:41234", nullptr, false},
        {"node-a:7000", "10.1.2.3", {"10.1.2.3"}, {}, "node-a:41234", nullptr, false},
        {"[fe80::1]:0", "fe80::1", {}, {"fd00::7"}, "[fe80::1]:41234", nullptr, false},
        // Malformed requests: the bound address as text.
        {":9000", "10.1.2.3", {"10.9.9.9"}, {}, "10.1.2.3:41234", nullptr, false},
        {"9000", "10.1.2.3", {"10.9.9.9"}, {}, "10.1.2.3:41234", nullptr, false},
        {"[::1", "::1", {}, {"fd00::7"}, "[::1]:41234", nullptr, false},
        {"[]:0", "::", {}, {"fd00::7"}, "[::]:41234", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        // A fresh capture per row keeps the events of earlier rows out of the count below.
        log::Capture capture;
        EXPECT_EQ(resolve_bound_endpoint(c.requested, bound(c.bound_ip, 41234), fixed(c.v4, c.v6)), c.expected);
        auto events = capture.with_message("resolved wildcard endpoint host");
        // A concrete or malformed request must not log the wildcard event, so these rows end here.
        if (!c.logged_ip) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Stops the test before events[0] is read if the event is missing.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::info);
        EXPECT_EQ(*events[0].field("requested"), c.requested);
        // "true" means the address came from the interface list, even when it is a loopback one:
        // {"::1"} gives true, while an empty list gives the same address with false.
        EXPECT_EQ(*events[0].field("detected"), c.detected ? "true" : "false");
        // The event carries the bare address, without the port or the brackets that the endpoint
        // text has: fe80::1, not [fe80::1]:41234.
        EXPECT_EQ(*events[0].field("ip"), c.logged_ip);
    }
}

TEST(InterfaceIpsTest, OnlyUpInterfacesOfTheFamilyWithoutUnspecified) {
    const std::vector<InterfaceAddress> entries = {
        {ip("127.0.0.1"), true},  {ip("10.1.2.3"), false},  // down
        {ip("0.0.0.0"), true},    {std::nullopt, true},     // unspecified; no address
        {ip("::1"), true},        {ip("::"), true},         {ip("fe80::1"), true},
        {ip("192.168.1.5"), true}, {ip("127.0.0.1"), true},  // duplicates stay
        {ip("fd00::9"), false},
    };
    std::vector<Address> v4 = {ip("127.0.0.1"), ip("192.168.1.5"), ip("127.0.0.1")};
    std::vector<Address> v6 = {ip("::1"), ip("fe80::1")};
    EXPECT_EQ(select_interface_ips(entries, false), v4);
    EXPECT_EQ(select_interface_ips(entries, true), v6);

    // A down interface is never chosen for a wildcard: only lo (up) and eth0 (down) here.
    const std::vector<InterfaceAddress> lo_up_eth_down = {{ip("127.0.0.1"), true}, {ip("10.1.2.3"), false}};
    auto lister = [lo_up_eth_down](bool v6_wanted) { return select_interface_ips(lo_up_eth_down, v6_wanted); };
    EXPECT_EQ(resolve_bound_endpoint("0.0.0.0:0", bound("0.0.0.0", 5000), lister), "127.0.0.1:5000");
}

TEST(InterfaceIpsTest, SystemListHasNoUnspecifiedOrForeignFamily) {
    for (bool v6 : {false, true}) {
        // The addresses depend on the machine, so only properties that hold everywhere are
        // checked. An empty list passes too.
        for (const auto& a : interface_ips(v6)) {
            EXPECT_EQ(a.is_v6(), v6);
            EXPECT_FALSE(a.is_unspecified());
        }
    }
}

TEST(ResolveSocketAddrsTest, LiteralsAndErrors) {
    EXPECT_EQ(run(resolve_socket_addrs("127.0.0.1:80")), std::vector<SocketAddr>{bound("127.0.0.1", 80)});
    EXPECT_EQ(run(resolve_socket_addrs("[::1]:81")), std::vector<SocketAddr>{bound("::1", 81)});
    // An IPv6 host without brackets is accepted: the last colon splits off the port, so ":::82" is
    // host "::" and port 82.
    EXPECT_EQ(run(resolve_socket_addrs(":::82")), std::vector<SocketAddr>{bound("::", 82)});
    EXPECT_EQ(error_of(resolve_socket_addrs("9000")), "invalid socket address");
    // 99999 is above 65535, the largest port. The port error is reported here, not a failed lookup
    // of node-a.
    EXPECT_EQ(error_of(resolve_socket_addrs("node-a:99999")), "invalid port value");
    EXPECT_EQ(error_of(resolve_socket_addrs("node-a:")), "invalid port value");
    // rfind with position 0 tests for a prefix. The rest of the message is left open because its
    // wording comes from the system. The .invalid domain is reserved, so the name cannot resolve.
    EXPECT_EQ(error_of(resolve_socket_addrs("no-such-host.invalid:80")).rfind("failed to lookup address information: ", 0),
              0u);
}

TEST(ResolveSocketAddrsTest, HostNamesAreLookedUp) {
    auto addrs = run(resolve_socket_addrs("localhost:6553"));
    // Without this check an empty result would pass the loop below unnoticed.
    ASSERT_FALSE(addrs.empty());
    for (const auto& a : addrs) {
        EXPECT_TRUE(a.address().is_loopback());
        EXPECT_EQ(a.port(), 6553);
    }
}

TEST(SocketAddrTextTest, BracketsForIpv6) {
    EXPECT_EQ(socket_addr_text(bound("10.0.0.1", 1)), "10.0.0.1:1");
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(socket_addr_text(bound("fd00::1", 2)), "[fd00::1]:2");
}

}  // namespace
}  // namespace kestrum::transport::endpoint
