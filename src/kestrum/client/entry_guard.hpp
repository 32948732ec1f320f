#pragma once
// The checks every entry point of the client makes first, before any work, whichever way the
// call runs (a coroutine on the runtime, a blocking call, or a fast path that answers on the
// caller's thread): a client used in a process forked from the one that made it, or one whose
// stop has begun, takes no call. In a fork the client's runtime threads, its publications and
// its servers stay with the parent, so a put there would be acknowledged and never published;
// after stop the client's records are withdrawn and no publication runs, so the same holds.
// The request deadline is the third guard: each entry point makes it first and every step runs
// under it (runtime/request_deadline.hpp).
//
// A batch never fails as a whole: a refused batch answers every item with the refusal.

#include <cstddef>
#include <optional>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// Why a call is refused.
enum class EntryRefusal {
    Forked,   // this process is a fork of the one that made the client (or the runtime given)
    Stopped,  // stop has begun and no start since
};

// The reason to refuse a call of `client` now, or none. A blocking entry point passes the
// runtime it would wait on too: a runtime copied into a fork has no threads either.
std::optional<EntryRefusal> entry_refusal(const KestrumClient& client, const runtime::Runtime* runtime = nullptr);

// The error that refuses a call for `reason`:
//   "client {id} belongs to the parent process {pid} (its runtime and its publications stay
//    there): make a new client in this forked process {pid}"
//   "client {id} is stopped: it takes no calls until it is started again"
Error entry_refusal_error(const KestrumClient& client, EntryRefusal reason, const runtime::Runtime* runtime = nullptr);

// The refusal's error, or none when the call may go on.
std::optional<Error> refused_entry(const KestrumClient& client, const runtime::Runtime* runtime = nullptr);

// Throws the refusal's error, for entry points with one answer.
void refuse_entry(const KestrumClient& client, const runtime::Runtime* runtime = nullptr);

// For a batch of `n` items: the refusal's error for every item, or none when the batch may go on.
template <class T>
std::optional<std::vector<Result<T>>> refused_batch(const KestrumClient& client, std::size_t n,
                                                    const runtime::Runtime* runtime = nullptr) {
    auto refused = refused_entry(client, runtime);
    if (!refused) return std::nullopt;
    std::vector<Result<T>> out;  // one by one: a result need not be copyable
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(*refused);
    return out;
}

}  // namespace kestrum::client
