#include "kestrum/client/read/access.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum/client/failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/task_group.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

runtime::PauseSeam<>& access_record_seam() {
    static runtime::PauseSeam<> seam;
    return seam;
}

runtime::Task<void> record_access(std::shared_ptr<metadata::RedisMetadataStore> store, std::string key,
                                  std::uint64_t bytes, std::uint64_t now_ms) {
    auto record = failure_of(store->record_shared_fs_access(key, bytes, now_ms));
    if (auto failure = co_await std::move(record)) {
        KESTRUM_LOG_WARN(kTarget, "failed to record shared-fs access", log::field("key", key),
                         log::field("err", *failure));
    }
}

runtime::Task<void> touch_holder(std::shared_ptr<transport::Transport> transport, std::string client_id,
                                 std::string holder, std::string endpoint, std::uint64_t object_id) {
    auto touch = failure_of(transport->touch(endpoint, object_id));
    if (auto failure = co_await std::move(touch)) {
        KESTRUM_LOG_DEBUG(kTarget, "remote touch failed", log::field("client_id", client_id),
                          log::field("holder", holder), log::field("endpoint", endpoint),
                          log::field("object_id", object_id), log::field("err", *failure));
    }
}

runtime::Task<void> touch_holder_many(std::shared_ptr<transport::Transport> transport, std::string client_id,
                                      std::string holder, std::string endpoint, std::vector<std::uint64_t> object_ids) {
    auto touch = transport->touch_many(endpoint, object_ids);
    std::vector<std::optional<Error>> failures;
    std::optional<Error> failure;
    try {
        failures = co_await std::move(touch);
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        failure = e;
    }
    for (std::size_t i = 0; i < object_ids.size(); ++i) {
        const auto& why = failure ? failure : (i < failures.size() ? failures[i] : std::nullopt);
        if (!why) continue;
        KESTRUM_LOG_DEBUG(kTarget, "remote touch failed", log::field("client_id", client_id),
                          log::field("holder", holder), log::field("endpoint", endpoint),
                          log::field("object_id", object_ids[i]), log::field("err", *why));
    }
}

// Ends the round's hold on its connection's writes: started after every record of the round
// (all on one context, each up to its first wait), so their transactions leave in one write.
runtime::Task<void> release_writes(metadata::WriteHold hold) {
    hold.release();
    co_return;
}

}  // namespace

void AccessRecordQueue::push(std::shared_ptr<AccessRecordQueue> self, const KestrumClient& client, std::string key,
                             std::uint64_t bytes) {
    const auto read_ms = model::now_ms();
    const bool start = self->queue_.append([&](std::vector<Pending>& queued) {
        if (queued.size() >= kLimit) {
            KESTRUM_LOG_DEBUG(kTarget, "background follow-up not started",
                              log::field("kind", "shared-fs access record"), log::field("closed", false),
                              log::field("running", queued.size()));
            return false;
        }
        queued.push_back({std::move(key), bytes, read_ms});
        return true;
    });
    // Busy: the sender takes it with its next round.
    if (!start) return;
    // The sender was idle: this read starts it. A refused start drops the task, and with it
    // its Busy, which marks the sender idle again.
    Queue::Busy busy(std::shared_ptr<Queue>(self, &self->queue_));
    client.runtime()->spawn_follow_up("shared-fs access record", "", send(self, client.metadata(), std::move(busy)));
}

std::uint64_t AccessRecordQueue::rounds() const { return queue_.rounds(); }

runtime::Task<void> AccessRecordQueue::send(std::shared_ptr<AccessRecordQueue> self,
                                            std::shared_ptr<metadata::RedisMetadataStore> store, Queue::Busy busy) {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        std::vector<Pending> taken;
        if (!self->queue_.take(taken, busy)) co_return;
        auto pause = access_record_seam().pass();
        co_await std::move(pause);
        std::vector<runtime::Task<void>> records;
        records.reserve(taken.size() + 1);
        for (auto& p : taken) records.push_back(record_access(store, std::move(p.key), p.bytes, p.read_ms));
        self->queue_.give_back(std::move(taken));
        // All on the sender's own context, so the round wakes no other thread and its records
        // share this context's connection. The group starts them in order, each up to its first
        // wait, and ends the connection's hold last: the records' transactions (each its own
        // request, retried, timed and logged on its own) leave in one write, and their replies
        // come back together. A record that waits before it sends (an opening connection) is
        // written on its own later; one sent to another connection is not held. Each logs its
        // own failure; the round ends when every record has.
        records.push_back(release_writes(store->conn().hold_writes()));
        std::vector<runtime::Executor> here(records.size(), runtime::caller_strand(ex));
        auto round = runtime::run_task_group_on(std::move(records), std::move(here));
        co_await std::move(round);
        // Reads meanwhile only append: they wait for the next round without waking anyone.
        auto linger = runtime::sleep_for(kLinger);
        co_await std::move(linger);
    }
}

void set_access_record_pause(std::function<runtime::Task<void>()> pause) {
    access_record_seam().set(std::move(pause));
}

namespace {

// Runs `op` once the work already queued on its context has run: a follow-up of a read, started
// while the read still has its answer to give, then never runs ahead of that answer.
runtime::Task<void> behind_queued_work(runtime::Task<void> op) {
    const auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_await std::move(op);
}

runtime::PauseSeam<std::size_t>& remote_touch_seam() {
    static runtime::PauseSeam<std::size_t> seam;
    return seam;
}

}  // namespace

// The sender's hold on its endpoint: kept in the sender's frame, so a sender aborted at any wait
// (or never run) drops what is queued there and leaves the endpoint free for the next batch's
// sender, unless it ended on its own (take() found nothing queued).
class RemoteTouchQueue::Busy {
public:
    Busy(std::shared_ptr<RemoteTouchQueue> q, std::string endpoint) : q_(std::move(q)), endpoint_(std::move(endpoint)) {}
    Busy(Busy&& o) noexcept : q_(std::move(o.q_)), endpoint_(std::move(o.endpoint_)) {}
    Busy& operator=(Busy&&) = delete;
    ~Busy() {
        if (!q_) return;
        std::lock_guard lock(q_->mu_);
        q_->pending_.erase(endpoint_);
    }

private:
    friend class RemoteTouchQueue;
    std::shared_ptr<RemoteTouchQueue> q_;
    std::string endpoint_;
};

void RemoteTouchQueue::push(std::shared_ptr<RemoteTouchQueue> self, const KestrumClient& client,
                            const runtime::Executor& ex, std::string holder, std::string endpoint,
                            std::vector<std::uint64_t> object_ids) {
    bool start = false;
    {
        std::lock_guard lock(self->mu_);
        auto [it, fresh] = self->pending_.try_emplace(endpoint);
        auto& queued = it->second.ids;
        if (queued.size() + object_ids.size() > kLimit) {
            KESTRUM_LOG_DEBUG(kTarget, "background follow-up not started", log::field("kind", "remote touch"),
                              log::field("closed", false), log::field("running", queued.size()));
            // A fresh entry has no sender to end it.
            if (fresh) self->pending_.erase(it);
            return;
        }
        queued.insert(queued.end(), object_ids.begin(), object_ids.end());
        it->second.holder = std::move(holder);
        start = fresh;
    }
    // Busy: the endpoint's sender takes them with its next round.
    if (!start) return;
    // The endpoint had no sender: this batch starts it. A refused start drops the task, and with
    // it its Busy, which drops what is queued and frees the endpoint again.
    Busy busy(self, endpoint);
    auto sender = send(self, client.transport(), client.client_id(), client.data_plane_gates(), std::move(endpoint),
                       std::move(busy));
    client.runtime()->spawn_follow_up_here(ex, "remote touch", "", behind_queued_work(std::move(sender)));
}

std::uint64_t RemoteTouchQueue::rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
}

bool RemoteTouchQueue::take(const std::string& endpoint, std::vector<std::uint64_t>& ids, std::string& holder,
                            Busy& busy) {
    std::lock_guard lock(mu_);
    const auto it = pending_.find(endpoint);
    if (it == pending_.end() || it->second.ids.empty()) {
        if (it != pending_.end()) pending_.erase(it);
        busy.q_.reset();
        return false;
    }
    ids.swap(it->second.ids);
    holder = it->second.holder;
    ++rounds_;
    return true;
}

runtime::Task<void> RemoteTouchQueue::send(std::shared_ptr<RemoteTouchQueue> self,
                                           std::shared_ptr<transport::Transport> transport, std::string client_id,
                                           std::shared_ptr<EndpointGates> gates, std::string endpoint, Busy busy) {
    for (;;) {
        std::vector<std::uint64_t> ids;
        std::string holder;
        if (!self->take(endpoint, ids, holder, busy)) co_return;
        auto pause = remote_touch_seam().pass(ids.size());
        co_await std::move(pause);
        // Every turn of the endpoint's gate on this context, so the touch uses a connection the
        // reads left idle here and never runs beside them on one of its own.
        auto told = touch_holder_many(transport, client_id, std::move(holder), endpoint, std::move(ids));
        auto touch = gated_alone(gates, endpoint, std::move(told));
        co_await std::move(touch);
        // Batches meanwhile only append: they wait for the next round without waking anyone.
        auto linger = runtime::sleep_for(kLinger);
        co_await std::move(linger);
    }
}

void set_remote_touch_pause(std::function<runtime::Task<void>(std::size_t)> pause) {
    remote_touch_seam().set(std::move(pause));
}

void touch_remote_objects(const KestrumClient& client, const runtime::Executor& ex, std::string holder,
                          std::string endpoint, std::vector<std::uint64_t> object_ids) {
    if (object_ids.empty()) return;
    if (object_ids.size() == 1) {
        touch_remote_object(client, std::move(holder), std::move(endpoint), object_ids.front());
        return;
    }
    RemoteTouchQueue::push(client.runtime()->remote_touches(), client, ex, std::move(holder), std::move(endpoint),
                           std::move(object_ids));
}

void report_shared_fs_access(const KestrumClient& client, std::string key, std::uint64_t bytes) {
    client.metrics()->shared_fs_read_total.inc();
    client.metrics()->shared_fs_read_bytes_total.inc_by(bytes);
    AccessRecordQueue::push(client.runtime()->access_records(), client, std::move(key), bytes);
}

void touch_remote_object(const KestrumClient& client, std::string holder, std::string endpoint,
                         std::uint64_t object_id) {
    auto coalesce = fmt::format("remote-touch:{}#{}", endpoint, object_id);
    // A touch takes a turn on the endpoint like a batch read, on the context it runs on: the
    // touches that follow a batch's hits use the connections its reads leave in the pool rather
    // than open more.
    auto touch = touch_holder(client.transport(), client.client_id(), std::move(holder), endpoint, object_id);
    client.runtime()->spawn_follow_up("remote touch", std::move(coalesce),
                                      gated(client.data_plane_gates(), std::move(endpoint), std::move(touch)));
}

void observe_get_miss_us(const KestrumClient& client, std::uint64_t elapsed_us) {
    client.metrics()->get_miss_total.inc();
    client.metrics()->record_get_miss(elapsed_us);
}

}  // namespace kestrum::client
