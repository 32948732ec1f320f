// The metrics of a store's client for the embedding engine: the cumulative Prometheus text with
// its content type, and the connector drain (counter increases and raw latency samples since
// the previous drain). Rendering and draining run with the interpreter lock released; only the
// conversion to Python objects holds it. A closed store's metrics stay readable; a store
// inherited from a parent process refuses, since its counters are the parent's.

#include <cstdint>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "kestrum/observability/metrics.hpp"

namespace kestrum::python {

namespace {

// Gives Python two views of one metrics object: rendered text, and a drain that hands over what
// has gathered since the last one. Both pass the store's guard, fetch the metrics object under the
// interpreter lock, and then do the heavy work without it. The drain first fills a plain C++
// struct and only then builds nested dictionaries from it. Because draining consumes the samples,
// two consumers of one store would each see only part of them.
constexpr const char* kMetricsTextDoc =
    "prometheus_metrics_text(self, role=None, instance=None)\n--\n\n"
    "Render the cumulative Prometheus text exposition for the embedded\n"
    "client. The caller can either:\n"
    "\n"
    "* pipe this into vLLM's `/metrics` endpoint via a `prometheus_client`\n"
    "  collector (no extra port), or\n"
    "* write it to disk for node_exporter's textfile collector.\n"
    "\n"
    "`role` defaults to ``\"connector\"``; `instance` defaults to the\n"
    "`client_id` passed at construction.";

constexpr const char* kContentTypeDoc = "prometheus_content_type(self)\n--\n\n";

constexpr const char* kDrainDoc =
    "drain_connector_stats(self)\n--\n\n"
    "Drain raw observations since the previous call plus counter deltas for\n"
    "the vLLM KV-connector stats pipeline. Returns a dict shaped like:\n"
    "\n"
    "``{\"counters\": {\"put_total\": 2, \"get_hit_local\": 1, ...},\n"
    "\"gauges\": {\"local_objects_current\": 2, ...},\n"
    "\"put_latency_us\": [812, 640], \"get_latency_us_local\": [95],\n"
    "\"get_latency_us_remote\": [], \"get_latency_us_shared_fs\": [],\n"
    "\"get_latency_us_miss\": [], \"transport_read_latency_us\": [],\n"
    "\"remove_latency_us\": []}``\n"
    "\n"
    "The lists hold *individual* observations recorded since the previous\n"
    "drain so the caller can re-emit them into a vLLM-side Prometheus\n"
    "histogram via `.observe(value)`. Counter values are deltas, not\n"
    "cumulative \xe2\x80\x94 the daemon `/metrics` endpoint still serves the\n"
    "cumulative Prom view independently.";

std::string metrics_text(KvStore& self, py::handle role_arg, py::handle instance_arg) {
    // Called for its check alone, hence the unused result. It differs from the runtime_here guard
    // of the data calls in that it lets a closed store through.
    self.home_runtime();
    const std::string role = to_optional_text(role_arg, "role").value_or("connector");
    // The default is worked out at call time because it depends on the store; value_or evaluates
    // its argument eagerly, so the client id is read even when an instance was given.
    const std::string instance = to_optional_text(instance_arg, "instance").value_or(self.client->client_id());
    auto metrics = self.client->metrics();
    // From here on only C++ locals are used. The result must stay a std::string: it is built while
    // the lock is released, and pybind11 makes the Python text after this scope has taken the lock
    // back.
    py::gil_scoped_release released;
    return metrics->render_prometheus(role, instance);
}

std::string content_type(KvStore& self) {
    // The content type needs nothing from the client, but the guard keeps an inherited store
    // refusing here as it does in the other metrics calls.
    self.home_runtime();
    return observability::ProcessMetrics::prometheus_content_type();
}

// Keeps the recorded order; an empty vector gives an empty list, so the caller finds the key in
// the result even when nothing was recorded.
py::list samples(const std::vector<std::uint64_t>& values) {
    py::list out;
    for (std::uint64_t v : values) out.append(py::int_(v));
    return out;
}

py::dict drain(KvStore& self) {
    self.home_runtime();
    auto metrics = self.client->metrics();
    observability::DrainedObservations drained;
    {
        py::gil_scoped_release released;
        drained = metrics->drain_observations();
    }
    py::dict counters;
    // Names and values are matched by position alone, so both arrays must keep the same order; a
    // change to just one would file values under wrong names without an error.
    for (std::size_t i = 0; i < observability::kDrainCounterCount; ++i) {
        counters[py::str(std::string(observability::kDrainCounterFields[i]))] = py::int_(drained.counters[i]);
    }
    // Kept apart from the counters because the two combine differently over drains: a counter of 2
    // and then 1 means 3 in total, while a gauge of 2 and then 1 means 1 now.
    py::dict gauges;
    for (std::size_t i = 0; i < observability::kDrainGaugeCount; ++i) {
        gauges[py::str(std::string(observability::kDrainGaugeFields[i]))] = py::int_(drained.gauges[i]);
    }
    py::dict out;
    out["counters"] = counters;
    out["gauges"] = gauges;
    // Unlike the counter and gauge names, these keys are spelled out by hand, so a new sample list
    // reaches Python only once a line is added here.
    out["put_latency_us"] = samples(drained.put_latency_us);
    out["get_latency_us_local"] = samples(drained.get_latency_us_local);
    out["get_latency_us_remote"] = samples(drained.get_latency_us_remote);
    out["get_latency_us_shared_fs"] = samples(drained.get_latency_us_shared_fs);
    out["get_latency_us_miss"] = samples(drained.get_latency_us_miss);
    out["transport_read_latency_us"] = samples(drained.transport_read_latency_us);
    out["remove_latency_us"] = samples(drained.remove_latency_us);
    return out;
}

}  // namespace

void add_metrics(KvStoreClass& cls) {
    cls.def("drain_connector_stats", &drain, kDrainDoc);
    cls.def("prometheus_metrics_text", &metrics_text, py::arg("role") = py::none(), py::arg("instance") = py::none(),
            kMetricsTextDoc);
    cls.def("prometheus_content_type", &content_type, kContentTypeDoc);
}

}  // namespace kestrum::python
