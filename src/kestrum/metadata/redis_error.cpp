/*
 * Turns failures of the Redis client into RedisError values and answers questions about them. An
 * error reply is classified by its first word against a fixed table, while client-side failures
 * are given their kind by whoever constructs them. The retry predicates then judge the kind alone,
 * and to_error wraps the result for code outside the client.
 */
#include "kestrum/metadata/redis_error.hpp"

#include <array>
#include <utility>

namespace kestrum::metadata {

namespace {

struct KnownCode {
    std::string_view code;
    RedisErrorKind kind;
};

// The size must equal the number of entries: a spare slot would hold an empty code with kind Io,
// and an empty first word would match it.
constexpr std::array<KnownCode, 12> kKnownCodes{{
    {"ERR", RedisErrorKind::ResponseError},
    {"EXECABORT", RedisErrorKind::ExecAbort},
    {"LOADING", RedisErrorKind::BusyLoading},
    {"NOSCRIPT", RedisErrorKind::NoScript},
    {"MOVED", RedisErrorKind::Moved},
    {"ASK", RedisErrorKind::Ask},
    {"TRYAGAIN", RedisErrorKind::TryAgain},
    {"CLUSTERDOWN", RedisErrorKind::ClusterDown},
    {"CROSSSLOT", RedisErrorKind::CrossSlot},
    {"MASTERDOWN", RedisErrorKind::MasterDown},
    {"READONLY", RedisErrorKind::ReadOnly},
    {"NOTBUSY", RedisErrorKind::NotBusy},
}};

}  // namespace

std::string_view kind_name(RedisErrorKind kind) {
    switch (kind) {
        case RedisErrorKind::Io: return "Io";
        case RedisErrorKind::ResponseError: return "ResponseError";
        case RedisErrorKind::ExecAbort: return "ExecAbort";
        case RedisErrorKind::BusyLoading: return "BusyLoading";
        case RedisErrorKind::NoScript: return "NoScript";
        case RedisErrorKind::Moved: return "Moved";
        case RedisErrorKind::Ask: return "Ask";
        case RedisErrorKind::TryAgain: return "TryAgain";
        case RedisErrorKind::ClusterDown: return "ClusterDown";
        case RedisErrorKind::CrossSlot: return "CrossSlot";
        case RedisErrorKind::MasterDown: return "MasterDown";
        case RedisErrorKind::ReadOnly: return "ReadOnly";
        case RedisErrorKind::NotBusy: return "NotBusy";
        case RedisErrorKind::Extension: return "Extension";
        case RedisErrorKind::AuthenticationFailed: return "AuthenticationFailed";
        case RedisErrorKind::Type: return "Type";
        case RedisErrorKind::Protocol: return "Protocol";
        case RedisErrorKind::InvalidClientConfig: return "InvalidClientConfig";
        case RedisErrorKind::MasterNameNotFound: return "MasterNameNotFound";
    }
    // Reached only for a value outside the enumerators; with no default case, compilers can warn
    // when a new kind is left out.
    return "Unknown";
}

// Leaves code_ empty, so is_reply() is false unless from_reply fills it in afterwards.
RedisError::RedisError(RedisErrorKind kind, std::string message, std::error_code os_error)
    : kind_(kind), message_(std::move(message)), os_error_(os_error) {}

RedisError RedisError::from_reply(std::string_view reply_text) {
    auto space = reply_text.find(' ');
    // Without a space, find gives npos and the whole text becomes the code. "WRONGTYPE Operation"
    // yields "WRONGTYPE", which is not in the table, so the kind stays Extension.
    std::string_view code = reply_text.substr(0, space);
    RedisErrorKind kind = RedisErrorKind::Extension;
    for (const auto& known : kKnownCodes) {
        if (known.code == code) {
            kind = known.kind;
            break;
        }
    }
    RedisError e(kind, std::string(reply_text));
    // An empty text or a leading space gives an empty code; the substitute keeps is_reply() true,
    // though the kind remains Extension.
    e.code_ = code.empty() ? std::string("ERR") : std::string(code);
    return e;
}

RedisError RedisError::io(std::string message, std::error_code os_error) {
    return RedisError(RedisErrorKind::Io, std::move(message), os_error);
}

Error to_error(const RedisError& e) {
    auto err = Error::with_cause(e.message(), e);
    if (e.outcome_unknown()) return std::move(err).mark_outcome_unknown();
    return err;
}

// outcome_unknown is not consulted, so an Io error whose request may already have run also returns
// true.
bool is_failover_error(const RedisError& e) {
    switch (e.kind()) {
        case RedisErrorKind::Io:
        case RedisErrorKind::ReadOnly:
            return true;
        default:
            return false;
    }
}

bool is_sentinel_connect_retryable(const RedisError& e) {
    switch (e.kind()) {
        case RedisErrorKind::Io:
        case RedisErrorKind::ReadOnly:
        case RedisErrorKind::MasterNameNotFound:
            return true;
        default:
            return false;
    }
}

}  // namespace kestrum::metadata
