#pragma once
// Tells the processor that this thread is spinning on memory another thread writes (x86
// `pause`): the sibling hyper-thread gets the core, and leaving the loop costs no pipeline
// flush. True where the processor has such a hint; elsewhere nothing is done, and a caller that
// spins for long picks its own fallback.

namespace kestrum::runtime {

inline bool cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
    return true;
#else
    return false;
#endif
}

}  // namespace kestrum::runtime
