#pragma once
// What one put batch counts and answers, and the steps every put batch ends with, whatever
// form its payloads take (caller regions or owned buffers): the local finish of each staged
// object, and turning the result slots into the answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/local_dram.hpp"

namespace kestrum::client {

struct PutBatchState {
    std::vector<std::optional<Result<model::PutAck>>> results;  // one slot per item, filled by index
    std::uint64_t committed = 0;                                  // items whose object this batch stored
    std::uint64_t bytes = 0;                                      // their stored sizes
    // The local slot of each item, owned until its finish hands it to the local object table:
    // a batch that ends early (an error, a cancelled call) gives back the slots it still holds.
    std::vector<tier::OwnedLocalSlot> local_slots;
};

// Starts a batch of `n` items: one empty result slot and one empty slot owner per item.
PutBatchState put_batch_state(std::size_t n);

// The reservation of a batch's item made before the item goes to the runtime: the runtime's put
// takes it as its own for that item instead of looking up and reserving again.
struct HeldReservation {
    std::size_t index = 0;
    std::uint64_t object_id = 0;
    ReserveOutcome outcome;
};

// A batch under way: what its items have done so far, from whichever thread did them. A batch
// begun on a caller's thread goes on from `next` on the runtime with the same progress.
struct PutProgress {
    PutBatchState batch;
    std::vector<StagedPut> staged;  // local objects written, in item order, still to finish
    std::size_t next = 0;           // the first item not yet taken
    std::chrono::steady_clock::time_point start;
    std::uint64_t now = 0;          // the batch's creation time for every object
    std::optional<HeldReservation> held;  // item `next`'s reservation, when it has one already
    // Item `next`'s key has an object a release is removing: only the runtime's put, which waits
    // for that release to end, may take the item (a path on the caller's thread would store it
    // without that wait, or answer it with the object about to go).
    bool key_being_removed = false;
    // The batch's reclaim probes and shared reclaim, when an item found the arena full before the
    // batch went to the runtime: the runtime's put goes on with them (the later items' probe
    // answers, and the slots already reserved for them, stay theirs).
    std::shared_ptr<ReclaimProbes> probes;
    std::shared_ptr<BatchReclaim> together;
};

// A non-empty batch of `n` items begins: counted in "kestrum_put_total", its clocks read once.
PutProgress begin_put_batch(const KestrumClient& client, std::size_t n);

// The answer of a batch given up before it stored anything, because the client's publication
// was still behind at its deadline: every item answers publication_behind_error, counted as a
// failed put, with one warning for the batch; `summary` as for end_put_batch.
std::vector<Result<model::PutAck>> publication_behind_batch(const KestrumClient& client,
                                                            const std::vector<std::string_view>& keys,
                                                            std::string_view summary);

// The answer of a finished batch (take_put_results), its metrics and its summary line, logged
// at info as `summary` with the batch's counts.
std::vector<Result<model::PutAck>> end_put_batch(const KestrumClient& client, PutProgress& progress,
                                                 std::string_view summary);

// Finishes every staged object in local_finish_order (each counted in the segment, tracked as
// pending, cached, counted in the batch and answered), then starts the publication of their
// records. Runs to its end even when the caller is cancelled meanwhile (the caller then gets the
// cancellation): a finish cut off halfway would leave an object counted in the segment's `used`
// without a table entry.
runtime::Task<void> finish_staged_local_puts(ClientPtr client, std::vector<StagedPut> staged, PutBatchState* batch);

// A batch's publication held back by the thread that finished the batch, so that the thread
// can answer before the publisher is woken: appended to the client's publisher by start(), or
// at the latest when the object goes, so a batch finished is never left unpublished.
class HeldPublication {
public:
    HeldPublication() = default;
    HeldPublication(runtime::Executor ex, ClientPtr client, std::vector<StagedPut> staged);
    HeldPublication(HeldPublication&& other) noexcept = default;
    HeldPublication& operator=(HeldPublication&& other) noexcept;
    HeldPublication(const HeldPublication&) = delete;
    HeldPublication& operator=(const HeldPublication&) = delete;
    ~HeldPublication();

    // Appends the objects to the client's publisher (publish_staged_metadata_async); once.
    void start();

private:
    std::optional<runtime::Executor> ex_;
    ClientPtr client_;
    std::vector<StagedPut> staged_;
};

// The same finish on a thread outside the runtime, with the same effects: the locks are taken
// with lock_blocking and the publication is handed to `runtime` without waiting for it. With
// `held`, the publication is left there for the caller to start (after its answer).
void finish_staged_local_puts_here(runtime::Runtime& runtime, const ClientPtr& client,
                                   std::vector<StagedPut> staged, PutBatchState* batch,
                                   HeldPublication* held = nullptr);

// The order in which a batch finishes its staged objects (positions in `staged`): input order,
// except that a key staged more than once is finished last by its first object. The
// publication commits in input order, so that first object is the one it keeps; finished last,
// it owns the key's table row and cache entry, and no reader is sent to a later copy that the
// publication is about to release.
std::vector<std::size_t> local_finish_order(const std::vector<StagedPut>& staged);

// The answer, in item order: a slot nobody filled becomes "internal: missing put result"; each
// error counts once in "kestrum_put_failed_total".
std::vector<Result<model::PutAck>> take_put_results(const KestrumClient& client, PutBatchState& batch);

// An object's time to live plus the record grace (kRecordGraceMs), saturating.
std::uint64_t record_ttl_ms(std::uint64_t ttl_ms);

}  // namespace kestrum::client
