/*
 * Decides whether a client may take a call and words the refusal. entry_refusal finds the reason,
 * entry_refusal_error turns it into a message, and refused_entry joins the two for refuse_entry to
 * throw.
 */
#include "kestrum/client/entry_guard.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace kestrum::client {

std::optional<EntryRefusal> entry_refusal(const KestrumClient& client, const runtime::Runtime* runtime) {
    // Fork is tested before stop, so a stopped client copied into a fork is told to make a new
    // client, not to start again.
    if (client.made_in().forked_away() || (runtime && runtime->forked_away())) return EntryRefusal::Forked;
    if (client.stopped()) return EntryRefusal::Stopped;
    return std::nullopt;
}

Error entry_refusal_error(const KestrumClient& client, EntryRefusal reason, const runtime::Runtime* runtime) {
    switch (reason) {
        // A client made in this process can still be given a runtime copied by a fork; only then
        // is the runtime's owner the parent to name.
        case EntryRefusal::Forked: {
            // The parent is the one that made whichever of the two this process copied.
            const auto parent = client.made_in().forked_away() || !runtime ? client.made_in().owner_pid()
                                                                           : runtime->owner_pid();
            return Error(fmt::format("client {} belongs to the parent process {} (its runtime and its publications "
                                     "stay there): make a new client in this forked process {}",
                                     client.client_id(), parent, ::getpid()));
        }
        case EntryRefusal::Stopped:
            break;
    }
    return Error(fmt::format("client {} is stopped: it takes no calls until it is started again", client.client_id()));
}

std::optional<Error> refused_entry(const KestrumClient& client, const runtime::Runtime* runtime) {
    // The reason is read once and passed on, so the message matches it even if the client's state
    // changes in between.
    if (auto reason = entry_refusal(client, runtime)) return entry_refusal_error(client, *reason, runtime);
    return std::nullopt;
}

void refuse_entry(const KestrumClient& client, const runtime::Runtime* runtime) {
    if (auto refused = refused_entry(client, runtime)) throw std::move(*refused);
}

}  // namespace kestrum::client
