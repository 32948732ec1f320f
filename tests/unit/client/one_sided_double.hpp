/*
 * Wraps one TCP transport and forwards serving, touches, writes and ordinary reads to it
 * unchanged. Only the metadata answer and the metadata-based read are made up here, and neither
 * uses a socket. A test sets the mode, runs a read through the client, then compares the two
 * counters to see which path the bytes took.
 */
#pragma once
// A transport for the read tests: plain TCP underneath, plus a one-sided read a test steers.
// As a holder it publishes transport metadata, so readers try the one-sided read first; as a
// reader its one-sided read returns the true bytes (holder and reader share this process, so
// the holder's arena address is readable here), wrong bytes, or fails.

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "kestrum/error/error.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::client::testing {

class OneSidedDouble final : public transport::Transport {
public:
    // WrongBytes still reports a full-length read, so only a check of the content can tell it from
    // TrueBytes. Fail throws before any region is written.
    enum class Mode { TrueBytes, WrongBytes, Fail };

    std::atomic<Mode> mode{Mode::TrueBytes};
    std::atomic<int> one_sided_reads{0};
    // Counts whole-object and range scatter reads when the call is made, before the returned task
    // is awaited. Plain read() is not counted.
    std::atomic<int> descriptor_reads{0};

    runtime::Task<std::string> serve_local(std::string bind_addr, transport::LocalStore store) override {
        return tcp_->serve_local(std::move(bind_addr), std::move(store));
    }
    runtime::Task<void> stop_serving() override { return tcp_->stop_serving(); }
    runtime::Task<transport::Bytes> read(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->read(std::move(endpoint), object_id);
    }
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->touch(std::move(endpoint), object_id);
    }
    runtime::Task<void> write_gathered_at(std::string endpoint, std::uint64_t offset,
                                          std::vector<transport::MemRegion> sources, std::uint64_t stored_size) override {
        return tcp_->write_gathered_at(std::move(endpoint), offset, std::move(sources), stored_size);
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                   std::vector<transport::MemRegion> regions) override {
        ++descriptor_reads;
        return tcp_->read_into_scatter(std::move(endpoint), object_id, std::move(regions));
    }
    runtime::Task<std::uint64_t> read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                         std::uint64_t range_offset, std::uint64_t range_len,
                                                         std::vector<transport::MemRegion> regions) override {
        ++descriptor_reads;
        return tcp_->read_range_into_scatter(std::move(endpoint), object_id, range_offset, range_len,
                                             std::move(regions));
    }
    // The two bytes are arbitrary, as read_into_scatter_with_md ignores its metadata argument.
    runtime::Task<std::optional<transport::Bytes>> local_md() override { co_return transport::Bytes{0xab, 0xcd}; }

    runtime::Task<std::uint64_t> read_into_scatter_with_md(transport::Bytes, std::uint64_t remote_addr,
                                                           std::uint64_t size,
                                                           std::vector<transport::MemRegion> regions) override {
        // Counted ahead of the mode check, so a refused read counts as an attempt too.
        ++one_sided_reads;
        // Loaded once, so a mode switched mid-read cannot mix true and wrong bytes across regions.
        const auto mode_now = mode.load();
        if (mode_now == Mode::Fail) throw Error("one-sided read refused");
        std::uint64_t placed = 0;
        for (const auto& r : regions) {
            // Caps each region at what is left: size 4096 into regions of 3000 and 2000 places
            // 3000, then 1096. placed never passes size, so the subtraction cannot wrap. Regions
            // smaller than the object give a short count, not an error.
            const auto piece = std::min(r.len, size - placed);
            auto* dst = reinterpret_cast<std::uint8_t*>(r.ptr);
            if (mode_now == Mode::WrongBytes) {
                std::memset(dst, 0xee, piece);
            } else {
                // The source is one contiguous run, so in that example the second region copies
                // from remote_addr + 3000.
                std::memcpy(dst, reinterpret_cast<const std::uint8_t*>(remote_addr + placed), piece);
            }
            placed += piece;
        }
        co_return placed;
    }

private:
    std::shared_ptr<transport::tcp::TcpTransport> tcp_ = std::make_shared<transport::tcp::TcpTransport>();
};

}  // namespace kestrum::client::testing
