#include "node_reads.hpp"

namespace kestrum::reliability {

std::vector<ReadOutcome> read_keys(runtime::Runtime&, const client::ClientPtr&, const std::vector<std::string>& keys,
                                   std::uint64_t) {
    std::vector<ReadOutcome> out(keys.size());
    for (auto& o : out) o.error = Error("reads are not built yet");
    return out;
}

}  // namespace kestrum::reliability
