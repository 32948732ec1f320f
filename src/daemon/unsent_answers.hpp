#pragma once
// UnsentAnswers: the bytes of SDK answers that this process has built and gRPC has not yet let
// go of (sent, or dropped with their call or connection), counted for the whole process and
// bounded, so that clients that ask and do not read cannot make the daemon hold answers without
// limit. Each answer holds its count until the last of its buffers is dropped.
//
// A new answer is refused when, with it, the answers held would pass the bound; an answer
// below kAlwaysAdmitted bytes, or one that finds no other held, is never refused (so small
// calls go on, and a bound below the largest message still lets one such answer through at a
// time). Bytes lent from the arena are not counted here: the loans have their own bound
// (arena_loan.hpp).
//
// Thread-safe and lock-free: answers are built on gRPC and runtime threads and let go on
// whichever thread drops their last buffer.

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrum::daemon {

class UnsentAnswers {
public:
    static constexpr std::uint64_t kAlwaysAdmitted = std::uint64_t{64} << 10;

    // A hold on `bytes` more, or null when it is refused; the bytes count until the hold's last
    // copy is dropped. `bound` is the most all holds may count together.
    static std::shared_ptr<const void> hold(std::uint64_t bytes, std::uint64_t bound);
    // The same under the bound from KESTRUM_SDK_UNSENT_ANSWER_BYTES.
    static std::shared_ptr<const void> hold(std::uint64_t bytes) { return hold(bytes, bound()); }

    // The bytes counted now.
    static std::uint64_t now();
    // KESTRUM_SDK_UNSENT_ANSWER_BYTES.
    static std::uint64_t bound();
};

// KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS: how long the daemon gives any answer to be sent, whatever
// deadline its call asked (a lent answer's loan ends by then too).
std::chrono::milliseconds answer_send_timeout_from_settings();

}  // namespace kestrum::daemon
