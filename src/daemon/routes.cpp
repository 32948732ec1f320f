/*
 * Maps a request path to its method by a linear search of a fixed table.
 */
#include "daemon/routes.hpp"

#include <array>
#include <utility>

namespace kestrum::daemon {

std::optional<Method> route(std::string_view path) {
    // The size must match the list: a spare entry would be value-initialized and map an empty path
    // to Put.
    static constexpr std::array<std::pair<std::string_view, Method>, 7> kRoutes{{
        {"/kestrum.v1.ClientDaemonService/Put", Method::Put},
        {"/kestrum.v1.ClientDaemonService/Get", Method::Get},
        {"/kestrum.v1.ClientDaemonService/Exists", Method::Exists},
        {"/kestrum.v1.ClientDaemonService/Remove", Method::Remove},
        {"/kestrum.v1.ClientDaemonService/Stats", Method::Stats},
        {"/kestrum.v1.ClientDaemonService/PutBatch", Method::PutBatch},
        {"/kestrum.v1.ClientDaemonService/GetBatch", Method::GetBatch},
    }};
    // Without a '?', find gives npos and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    for (const auto& [p, m] : kRoutes) {
        if (p == path) return m;
    }
    return std::nullopt;
}

}  // namespace kestrum::daemon
