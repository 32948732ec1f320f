#pragma once
// The kestrum-daemon process: start-up, serving and shutdown around the process's one client.
//
// In order: logging (filter from SPDLOG_LEVEL), the KESTRUM_ settings, the command line, the
// stale socket, the metadata store, the host name, the transport, the client (built and
// started), the Prometheus endpoint, the interrupt watcher, then the SDK servers on the Unix
// socket and/or the TCP address. It serves until SIGINT, lets both servers drain, stops the
// client and exits 0; a failure prints "Error: " with the whole cause chain to stderr and exits
// 1 (a malformed command line exits 2 from the parser).

namespace kestrum::daemon {

// The process entry: returns the exit status.
int run(int argc, char** argv);

}  // namespace kestrum::daemon
