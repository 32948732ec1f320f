#pragma once
// Which context of a Runtime the calling thread runs, for state kept per context.

namespace kestrum::runtime {

class RuntimeContext;

// The context the calling thread runs (a Runtime's worker runs exactly one), or null on any
// other thread. A coroutine running on a context's executor always runs on its thread, so this
// tells it which context it is on with one thread-local read.
RuntimeContext* current_context();

}  // namespace kestrum::runtime
