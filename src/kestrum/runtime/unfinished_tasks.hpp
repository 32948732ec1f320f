#pragma once
// How many spawned tasks had their frames destroyed before they ended (their context torn down
// with the task suspended). Such a task releases its joiners as it goes, which queues them on
// their contexts: a runtime being destroyed drops what is queued again while this count rises.

#include <cstdint>

namespace kestrum::runtime {

void note_unfinished_task_dropped();
std::uint64_t unfinished_tasks_dropped();

}  // namespace kestrum::runtime
