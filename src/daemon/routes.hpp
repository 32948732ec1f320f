#pragma once
// The route table of kestrum.v1.ClientDaemonService: which method a request path names.

#include <optional>
#include <string_view>

namespace kestrum::daemon {

enum class Method { Put, Get, Exists, Remove, Stats, PutBatch, GetBatch };

// The method named by an HTTP/2 request path such as "/kestrum.v1.ClientDaemonService/Put".
// Any query is dropped first; the rest must equal one of the seven paths exactly (case
// included), else there is no method.
std::optional<Method> route(std::string_view path);

}  // namespace kestrum::daemon
