#pragma once
// Setting a client's fixed-block size classes (once per client) and preparing the
// shared-filesystem resources for the largest class: the spare-file pool and the pinned
// staging pool. The lookups themselves are lock-free members of KestrumClient.

#include <cstdint>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// Normalises `classes` and stores them unless a list is stored already; then only the same
// list (after normalisation) is accepted. The policy hears of the classes once, from the call
// that stored them. Every accepted call prepares the shared-filesystem resources for the
// largest class. Throws the normalisation errors, "fixed block classes already set to {},
// cannot change to {}", or the preparation's error.
runtime::Task<void> set_fixed_block_classes_once(ClientPtr client, std::vector<std::uint64_t> classes);

// One size: 0 fails with "fixed block size must be > 0"; otherwise the one-element list.
runtime::Task<void> set_fixed_block_size_once(ClientPtr client, std::uint64_t block_size);

// Prepares the spare-file pool (in the background) and the pinned staging pool (on the
// blocking pool, awaited) for objects of `block_size` bytes and logs how far the pinned pool
// got. Does nothing without a shared-filesystem tier. Fails only when the prewarm job fails.
runtime::Task<void> prepare_shared_fs_fixed_block(ClientPtr client, std::uint64_t block_size);

}  // namespace kestrum::client
