// The daemon's single-object get over the NIXL transport (the fake NIXL C API) against a real
// redis-server: a holder whose DESCRIBE announces far more bytes than the record says must not
// make the reader allocate what it announces; the read fails on the record's size.
#include "daemon/get.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestrum/client/failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"
#include "kestrum/transport/tcp/wire.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::daemon {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using client::ClientPtr;
using transport::Bytes;
using namespace client::testing;

// A NIXL control channel that answers every DESCRIBE with the same descriptor: 4 bytes of
// metadata, an address, and `size`.
class AnnouncingHolder {
public:
    explicit AnnouncingHolder(std::uint64_t size)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        endpoint_ = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
        Bytes reply;
        append_u64(reply, 4);
        reply.insert(reply.end(), {'f', 'a', 'k', 'e'});
        append_u64(reply, 0x10000);
        append_u64(reply, size);
        thread_ = std::thread([this, reply = std::move(reply)] {
            for (;;) {
                tcp::socket s(io_);
                boost::system::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stopping_) return;
                Bytes request(9);
                asio::read(s, asio::buffer(request), ec);
                if (ec) continue;
                ++describes_;
                asio::write(s, asio::buffer(reply), ec);
            }
        });
    }
    ~AnnouncingHolder() {
        stopping_ = true;
        // One connection wakes the accept; the loop then sees the stop.
        tcp::socket wake(io_);
        boost::system::error_code ec;
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }
    int describes() const { return describes_; }

private:
    static void append_u64(Bytes& out, std::uint64_t v) {
        const auto be = transport::tcp::encode_u64(v);
        out.insert(out.end(), be.begin(), be.end());
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string endpoint_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> describes_{0};
};

runtime::Task<std::string> get_error_task(ClientPtr c, std::string key) {
    auto op = client::result_of(get(std::move(c), std::move(key), model::GetOptions{true, true, true, 30000}));
    auto bytes = co_await std::move(op);
    if (bytes) co_return "no error";
    co_return bytes.error().message();
}

TEST(GetOverNixl, AHolderAnnouncingAHugeSizeFailsTheReadOnTheRecordsSize) {
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;  // more than any address space
    constexpr std::uint64_t kObjectId = (std::uint64_t{1} << 63) | 77;
    // Made before anything runs on the test runtime: the fake C API's state then outlives the
    // runtime at exit, where the never-stopped control channel's loop lets go of its agent.
    auto nixl = transport::nixl::NixlTransport::create("reader");
    RedisServer server;
    auto store = open_store(server);
    AnnouncingHolder holder(kHuge);

    // The holder's registration and one 64-byte object of it.
    model::ClientMetadata ghost;
    ghost.client_id = "ghost";
    ghost.hostname = "host-ghost";
    ghost.data_plane_addr = holder.endpoint();
    ghost.last_seen_ms = model::now_ms();
    ghost.free_dram = ghost.total_dram = 1 << 20;
    run(store->heartbeat_client(ghost, std::nullopt, 600000));
    model::ObjectMetadata record;
    record.object_id = kObjectId;
    record.key = "big";
    record.size = 64;
    record.layout = model::SliceLayout::for_size(64);
    record.creator_client = "ghost";
    record.location.holder = "ghost";
    record.location.segment_id = model::SegmentId{"ghost", 0};
    record.location.size = 64;
    record.created_at_ms = model::now_ms();
    record.expire_at_ms = record.created_at_ms + 600000;
    record.version = 1;
    run(store->commit_object(record, 600000));

    ClientPtr reader = builder_for("reader", open_store(server), nixl).try_build();
    run(client::start(reader));
    log::Capture capture;
    const auto error = run(get_error_task(reader, "big"));
    run(client::stop(reader));

    // The first attempt fails on the record's size, before any transfer; whatever the retry
    // then finds, the get fails.
    EXPECT_NE(error, "no error");
    EXPECT_GE(holder.describes(), 1);
    const auto retried = capture.with_message("read failed, invalidating cache");
    ASSERT_EQ(retried.size(), 1u);
    ASSERT_NE(retried[0].field("err"), nullptr);
    EXPECT_EQ(*retried[0].field("err"),
              fmt::format("object {} is {} bytes, total dst capacity is 64", kObjectId, kHuge));
}

}  // namespace
}  // namespace kestrum::daemon
