#pragma once
// Copies into memory that the copying thread does not read again soon: a put's slot in the
// store's arena. Large copies are written with non-temporal stores, which send each line to
// memory without first reading it into the cache. The ordinary copy (glibc's, rep movsb for
// these sizes on the processors here) reads every destination line it is about to overwrite,
// so a copy into memory that is not cached (a fresh slot of an arena far larger than the cache
// rarely is) moves about three bytes over the memory bus per byte copied instead of two: on the
// machine this was measured on, 256 KiB copies into such memory ran at 11-12 GiB/s on one thread
// and 25-30 GiB/s on four, against 20 and 37-60 GiB/s streamed. Small copies stay ordinary
// copies: their destination may well be in cache, and a streamed store to a cached line costs
// more.

#include <cstddef>

namespace kestrum::transport {

// Writes of at least this many bytes are streamed.
inline constexpr std::size_t kStreamedCopyMin = std::size_t{64} << 10;

// Copies `len` bytes from `src` to `dst`; overlapping ranges are copied as memmove copies them.
// `write_len` is the length of the whole write this copy is a piece of (a payload gathered
// from several buffers lands in one slot piece by piece): the copy is streamed when that write
// is large, however short the piece, since the slot's other lines are not cached either. On
// return the bytes are ordered before every later store of this thread, as after memcpy: a lock
// released or a flag set afterwards publishes them to other threads.
void copy_for_store(void* dst, const void* src, std::size_t len, std::size_t write_len);

// A copy that is a whole write.
inline void copy_for_store(void* dst, const void* src, std::size_t len) { copy_for_store(dst, src, len, len); }

}  // namespace kestrum::transport
