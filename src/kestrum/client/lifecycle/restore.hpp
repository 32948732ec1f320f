#pragma once
// Re-publishing the records of the objects this node holds when Redis may have lost them:
// every held object after a failed heartbeat, after the store reconnected, and after the
// liveness marker lapsed (a heartbeat found it gone, or came longer than its lifetime after the
// previous one: readers may have judged us dead and deleted our records meanwhile); only the
// objects the table holds due after a failed publication round or a put-back.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kestrum/local_objects/table.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {
class PublicationQueue;
}

namespace kestrum::client::lifecycle {

// Records per round of a pass at most: one pipelined exchange of batch commit script calls
// (kCommitsPerScriptCall records each), so that a round costs Redis a few milliseconds and a
// large pass goes out as consecutive rounds, never as one exchange of its whole backlog. With
// the client's publisher as `pace`, a round is no larger than the publisher's next round
// either, and each round's time sizes the next ones of both (PublicationQueue::note_round): a
// slow Redis gets small rounds from both sides, each answered well within the operation limit.
inline constexpr std::size_t kRestoreRoundRecords = 1024;

// Inserts the record of every unexpired pending or published local object, and the confirmed
// record of every unexpired object hosted for a peer, whose key Redis holds no record for
// (insert-if-absent, remaining life plus the 30 s grace, the batch commit script a publication
// uses, in rounds of kRestoreRoundRecords or fewer), so a record another writer wrote meanwhile
// stays.
// An applied insert marks a pending entry published; one whose entry left the table or is
// leaving it meanwhile (a release has started on the object) is withdrawn while it is still the
// record inserted here, and the table notes the withdrawal, so a release that puts the object
// back has it re-published.
// Cache-only copies are never re-published. Never fails: an object whose insert fails is
// passed over and the pass goes on with the next, so one bad record or one time-out does not
// keep every later object invisible. Returns whether the pass completed (no insert failed);
// when it did not, one WARN line gives the number of objects left out and the first failure,
// and the caller must run another pass later.
runtime::Task<bool> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<local_objects::LocalObjectTable> table,
                                                      std::shared_ptr<PublicationQueue> pace = nullptr);

// The same pass over only the entries the table holds due for re-publication (a failed
// publication round's objects, objects put back after their record was withdrawn). Objects
// whose insert failed are made due again; returns whether none did.
runtime::Task<bool> restore_republish_due(std::string client_id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                          std::shared_ptr<local_objects::LocalObjectTable> table,
                                          std::shared_ptr<PublicationQueue> pace = nullptr);

// Test seam: awaited when a pass (of either kind) has taken its snapshot of the table (true) and
// when it has ended (false), before its summary lines. Empty: nothing.
void set_restore_pass_pause(std::function<runtime::Task<void>(bool starting)> pause);

// Test seam: awaited by each round of a pass once Redis answered its inserts, before the round
// looks at the table. Empty: nothing.
void set_restore_round_pause(std::function<runtime::Task<void>()> pause);

}  // namespace kestrum::client::lifecycle
