#pragma once
// Why an operation ended without its outcome although nothing failed: it was cancelled (an
// abort, or a deadline raced around it), or the primitive or channel it waited on was closed
// by a stop path. Both travel as the typed cause inside kestrum::Error, so a caller can tell
// "stopped" from "failed" after any number of context layers.

#include <string>

namespace kestrum {

// The operation was cancelled before it finished; `operation` names what was cut off.
struct Cancelled {
    std::string operation;
    bool operator==(const Cancelled&) const = default;
};

// The primitive or channel was closed, so the wait can never succeed; `what` names it.
struct Closed {
    std::string what;
    bool operator==(const Closed&) const = default;
};

}  // namespace kestrum
