#include "kestrum/transport/streaming_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace kestrum::transport {

void copy_for_store(void* dst, const void* src, std::size_t len, std::size_t write_len) {
    if (len == 0) return;  // either pointer may then be null, which memcpy does not allow
    const auto to = reinterpret_cast<std::uintptr_t>(dst);
    const auto from = reinterpret_cast<std::uintptr_t>(src);
    const bool apart = to - from >= len && from - to >= len;  // neither range starts inside the other
#if defined(__SSE2__)
    if (write_len >= kStreamedCopyMin && apart) {
        auto* out = static_cast<std::uint8_t*>(dst);
        const auto* in = static_cast<const std::uint8_t*>(src);
        // Up to the destination's next cache line with an ordinary copy, so every streamed
        // store fills whole lines; the source may have any alignment.
        constexpr std::size_t kLine = 64;
        // The source is asked for this far ahead of the loads. A payload received from a socket is
        // mostly out of the cache by now, and the processor's own prefetch stops at each 4 KiB
        // page: without it the loads wait on memory for most of the copy (measured some 10-25 %
        // faster for an 8 MiB batch put on a busy machine).
        constexpr std::size_t kPrefetchAhead = 1024;
        const std::size_t head = std::min((kLine - to % kLine) % kLine, len);
        std::memcpy(out, in, head);
        out += head;
        in += head;
        len -= head;
        const std::size_t body = len - len % kLine;
        for (std::size_t i = 0; i < body; i += kLine) {
            if (i + kPrefetchAhead < body)
                _mm_prefetch(reinterpret_cast<const char*>(in + i + kPrefetchAhead), _MM_HINT_T0);
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i + 48), d);
        }
        std::memcpy(out + body, in + body, len - body);
        // Streamed stores are not ordered with later ones on their own: the fence makes them
        // visible before anything this thread stores next (the bind that publishes them).
        _mm_sfence();
        return;
    }
#endif
    if (apart) {
        std::memcpy(dst, src, len);
    } else {
        std::memmove(dst, src, len);
    }
}

}  // namespace kestrum::transport
