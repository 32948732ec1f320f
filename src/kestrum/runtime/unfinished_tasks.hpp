#pragma once
// How many spawned tasks had their frames destroyed before they ended (their context torn down
// with the task suspended). Such a task releases its joiners as it goes, which queues them on
// their contexts: a runtime being destroyed drops what is queued again while this count rises.

#include <cstdint>

#include "kestrum/error/error.hpp"

namespace kestrum::runtime {

void note_unfinished_task_dropped();
// What such a task ends with.
Error destroyed_unfinished_error();
std::uint64_t unfinished_tasks_dropped();

// Held while a runtime destroys its contexts, one after another. A task destroyed unfinished
// meanwhile is marked ended but releases no joiner: the joiner's context may be gone already,
// and a release would post to it. Its joiners are then freed, if at all, with their contexts.
class ContextsGoing {
public:
    ContextsGoing();
    ~ContextsGoing();
    ContextsGoing(const ContextsGoing&) = delete;
    ContextsGoing& operator=(const ContextsGoing&) = delete;
};
// Whether any runtime of the process is destroying its contexts.
bool contexts_going();

}  // namespace kestrum::runtime
