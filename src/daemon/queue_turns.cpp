/*
 * Keeps one pointer per thread to the turns in force; nested scopes must end in reverse order to
 * restore it.
 */
#include "daemon/queue_turns.hpp"

namespace kestrum::daemon {

namespace {
thread_local QueueTurns* current_turns = nullptr;
}

void serve_ready_calls() {
    if (current_turns != nullptr) current_turns->serve_ready();
}

QueueTurnsScope::QueueTurnsScope(QueueTurns& turns) : previous_(current_turns) { current_turns = &turns; }

QueueTurnsScope::~QueueTurnsScope() { current_turns = previous_; }

}  // namespace kestrum::daemon
