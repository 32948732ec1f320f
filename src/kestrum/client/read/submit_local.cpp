/*
 * Starts copying a batch of objects from the local arena into the caller's regions and returns
 * without waiting for copies that are still queued. The batch call looks up the records, takes a
 * lease on the local copy of each object, then hands them together to one blocking copy job. Its
 * result holds the event of the queued copies and the leases, because the arena memory must stay
 * in place while a copy can still read it. That result lets go of the leases once the event has
 * been seen complete or waited for, at the latest in its destructor.
 */
#include "kestrum/client/read/batch_get.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/read/batch_get_steps.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace asio = boost::asio;
using runtime::RequestDeadline;
using runtime::Task;

namespace {

// Waits on the blocking pool until the event's copies have ended (errors are dropped: the call
// is failing already).
Task<void> drain_event(std::optional<transport::cuda::CudaCopyEvent> event) {
    if (!event) co_return;
    // The job owns the event through this shared pointer, so the event survives if the coroutine's
    // frame is destroyed while the job still waits.
    auto shared = std::make_shared<transport::cuda::CudaCopyEvent>(std::move(*event));
    auto job = [shared] {
        try {
            shared->synchronize();
        } catch (...) {
        }
    };
    auto draining = runtime::spawn_blocking_joined(std::move(job));
    co_await std::move(draining);
}

}  // namespace

LocalCopySubmission::LocalCopySubmission(std::optional<transport::cuda::CudaCopyEvent> event,
                                         std::vector<transport::LeasedObjectRef> leases)
    : event_(std::move(event)), leases_(std::move(leases)) {
    // Without an event no queued copy can still read the arena, so the leases end here instead of
    // lasting as long as the object.
    if (!event_) leases_.clear();
}

LocalCopySubmission::LocalCopySubmission(LocalCopySubmission&& other) noexcept
    : event_(std::move(other.event_)), leases_(std::move(other.leases_)) {
    // A moved-from optional still counts as holding a value. Clearing it keeps the source's
    // destructor from waiting on an event that now belongs here.
    other.event_.reset();
    other.leases_.clear();
}

LocalCopySubmission& LocalCopySubmission::operator=(LocalCopySubmission&& other) noexcept {
    if (this != &other) {
        // Copies tracked so far may still be reading under the old leases, so they are waited for
        // before both members are overwritten. An assignment can therefore block.
        finish();
        event_ = std::move(other.event_);
        leases_ = std::move(other.leases_);
        other.event_.reset();
        other.leases_.clear();
    }
    return *this;
}

LocalCopySubmission::~LocalCopySubmission() { finish(); }

// The first call that finds the copies ended also drops the event and the leases, so later calls
// answer true at once. A false answer changes nothing.
bool LocalCopySubmission::is_complete() {
    if (!event_) return true;
    if (!event_->is_complete()) return false;
    event_.reset();
    leases_.clear();
    return true;
}

void LocalCopySubmission::synchronize() {
    if (!event_) return;
    // If this throws, the event and the leases both stay, and the destructor waits again through
    // finish().
    event_->synchronize();
    event_.reset();
    leases_.clear();
}

void LocalCopySubmission::finish() noexcept {
    // The leases may end only once no queued copy reads the arena any more.
    if (event_ && !leases_.empty()) {
        // The destructor and the noexcept move assignment come through here, so an error escaping
        // from the wait would terminate the process.
        try {
            event_->synchronize();
        } catch (...) {
        }
    }
    event_.reset();
    leases_.clear();
}

Task<LocalCopySubmission> get_raw_scatter_batch_submit_local(ClientPtr client, std::vector<ScatterGetItem> items,
                                                             model::GetOptions options) {
    refuse_entry(*client);
    if (items.empty()) co_return LocalCopySubmission{};
    auto deadline = RequestDeadline::from_timeout_ms(options.timeout_ms);
    const auto n = items.size();

    // The lookup gets copies of the keys, since the loop below still needs the items' own for the
    // leases and the error messages.
    std::vector<std::string> keys;
    keys.reserve(n);
    for (const auto& item : items) keys.push_back(item.key);
    auto found = co_await lookup_for_batch(client, std::move(keys), deadline);
    if (!found.ok()) throw found.error();

    // Every item must come from the arena; the first that cannot ends the call before anything
    // is queued (the leases taken so far are dropped with it).
    auto locals = std::make_shared<std::vector<PendingLocal>>();
    locals->reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& answer = found.value()[i];
        const auto& key = items[i].key;
        if (!answer.ok()) throw answer.error();
        if (!answer.value()) throw Error(KestrumError::cache_miss(key));
        auto metadata = std::move(*answer.value());
        auto planned = co_await locate_for_batch(client, key, metadata, options, deadline);
        auto plan = std::move(planned).value();
        std::optional<transport::LeasedObjectRef> lease;
        if (std::holds_alternative<Located::Remote>(plan.plan)) {
            throw make_error("object {} is remote, not local", key);
        } else if (std::holds_alternative<Located::SharedFs>(plan.plan)) {
            // A shared-filesystem object still qualifies when the local cache holds a copy. No
            // copy at all and a copy without a lease end in different errors.
            auto copy = co_await lease_cache_only_copy(client, key, metadata.object_id);
            if (!copy.found) throw make_error("object {} is shared-fs, not local", key);
            if (!copy.lease) throw make_error("local cache object missing for {}", key);
            lease = std::move(copy.lease);
        } else {
            const auto object_id = std::get<Located::Local>(plan.plan).object_id;
            lease = co_await lease_local_object(client, key, object_id, true);
            if (!lease) throw make_error("local object missing for {}", key);
        }
        locals->push_back(PendingLocal{key, std::move(items[i].regions), std::chrono::steady_clock::now(), i,
                                       std::move(*lease)});
    }

    const auto ex = co_await asio::this_coro::executor;
    // The lambda shares ownership of locals, so the leases stay alive for a running job even if
    // this coroutine is gone.
    auto job = BlockingCopyJob<LocalSubmitOutput>::start(ex, local_copy_bytes(*locals),
                                                         [locals] { return submit_local_objects(*locals); });
    auto waiting = job.wait(deadline, "local scatter batch submit");
    auto end = co_await std::move(waiting);
    // Lateness is checked before failure, so a call past its deadline reports the time-out even if
    // the job failed as well.
    if (end.late) {
        // The job queued its copies after all: let them end before the caller hears of the
        // time-out, so nothing lands in memory the caller may reuse at once.
        if (end.value) {
            // This frame still holds locals during the wait, so the leases cover the copies being
            // drained.
            auto draining = drain_event(std::move(end.value->event));
            co_await std::move(draining);
        }
        throw *end.late;
    }
    if (end.failure) {
        try {
            std::rethrow_exception(end.failure);
        } catch (const Error&) {
            throw;
        } catch (...) {
            throw with_context(to_error(std::current_exception()), "local scatter batch submit task failed");
        }
    }
    auto& out = *end.value;

    std::uint64_t bytes = 0;
    for (auto len : out.lengths) bytes += len;
    auto& metrics = *client->metrics();
    metrics.get_total.inc_by(n);
    metrics.get_hit_local_total.inc_by(n);
    // Each object is charged the whole job's time: three objects in a job of 900 us record 900 us
    // three times, not 300 us each.
    for (auto len : out.lengths) metrics.record_get_hit("local", len, out.job_us);
    KESTRUM_LOG_DEBUG(kGetTarget, "local scatter batch submit", log::field("client_id", client->client_id()),
                      log::field("items", out.segments), log::field("bytes", bytes),
                      log::field("elapsed_us", out.job_us),
                      log::field("submit_throughput_mib_s", throughput_mib_s(bytes, out.job_us)));
    std::vector<transport::LeasedObjectRef> leases;
    leases.reserve(locals->size());
    // The job has ended, so the leases can move out of its entries. If it left no event, the
    // constructor below drops them at once.
    for (auto& item : *locals) leases.push_back(std::move(item.source));
    co_return LocalCopySubmission(std::move(out.event), std::move(leases));
}

}  // namespace kestrum::client
