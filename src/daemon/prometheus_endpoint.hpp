#pragma once
// The daemon's Prometheus endpoint: a small HTTP/1.1 server on a TCP address of its own that
// answers each connection with exactly one response and closes it. Only "GET /metrics" (with
// or without a query) is served, with the process metrics rendered afresh as Prometheus text;
// anything else gets 404 "not found". The endpoint never stops the daemon: a failed bind ends
// only the listener (with a warning), and every other failure is logged and contained.
//
// One read of at most 1024 bytes takes the request; what it does not hold is never read. Since
// any host can connect, every connection is bounded: the read and the write each have a time
// limit, at most `max_connections` connections are served at once (further ones wait in the
// listen backlog), and after a failed accept (out of descriptors, say) the listener pauses,
// longer after each failure in a row, instead of spinning on the same failure.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/observability/metrics.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::daemon {

struct PrometheusEndpointOptions {
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{10000};
    std::size_t max_connections = 64;
    std::chrono::milliseconds first_accept_backoff{10};
    std::chrono::milliseconds max_accept_backoff{1000};
};

// Spawns the listener task on `ex` and returns at once. The task binds `listen_addr` ("host:port";
// a host name is resolved, its addresses tried in order), logs "prometheus endpoint listening"
// and serves until the runtime ends or the handle is aborted; connections already accepted
// finish on their own (each is bounded by the time limits).
runtime::TaskHandle spawn_prometheus_endpoint(runtime::Executor ex, std::string listen_addr,
                                              std::shared_ptr<observability::ProcessMetrics> metrics,
                                              std::string role, std::string instance,
                                              PrometheusEndpointOptions options = {});

// The whole response to one request (the bytes a single read delivered).
std::string prometheus_response(std::string_view request, observability::ProcessMetrics& metrics,
                                std::string_view role, std::string_view instance);

}  // namespace kestrum::daemon
