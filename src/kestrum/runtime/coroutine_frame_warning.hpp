#pragma once
// Include this from a .cpp file whose coroutines trip a g++ 12 false positive: g++ 12 inlines
// Asio's coroutine-frame allocator into some longer coroutines and then mistakes the frame's
// matching sized delete for a mismatched one (-Wmismatched-new-delete). The warning is switched
// off from the point of inclusion to the end of that file, on purpose without push/pop; include
// it from .cpp files only, never from a header.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
