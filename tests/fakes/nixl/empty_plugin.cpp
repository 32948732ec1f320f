// The UCX plugin stand-in: discovery only checks that a file of this name exists beside (or
// below) the C API library, so the library holds nothing.
