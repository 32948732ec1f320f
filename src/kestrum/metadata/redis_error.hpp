#pragma once
// RedisError: every failure of the Redis client, classified by kind. The metadata store
// judges these kinds (is_failover_error, is_sentinel_connect_retryable); once an error leaves
// the store it travels as the typed cause of a kestrum::Error.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrum/error/error.hpp"

namespace kestrum::metadata {

enum class RedisErrorKind {
    // The connection is unusable: refused, reset, closed, an unexpected end of the stream,
    // a connect that did not finish in time. `os_error()` holds the operating system's code
    // when the failure came from a system call.
    Io,
    // Error replies whose code the client knows.
    ResponseError,  // "ERR"
    ExecAbort,      // "EXECABORT"
    BusyLoading,    // "LOADING"
    NoScript,       // "NOSCRIPT"
    Moved,          // "MOVED"
    Ask,            // "ASK"
    TryAgain,       // "TRYAGAIN"
    ClusterDown,    // "CLUSTERDOWN"
    CrossSlot,      // "CROSSSLOT"
    MasterDown,     // "MASTERDOWN"
    ReadOnly,       // "READONLY": the server is a read-only replica
    NotBusy,        // "NOTBUSY"
    // An error reply with any other code (WRONGTYPE, NOPERM, ...).
    Extension,
    // The server refused the credentials of the connection handshake.
    AuthenticationFailed,
    // A reply that does not convert to the type the caller asked for.
    Type,
    // Bytes from the server that are not valid RESP2.
    Protocol,
    // A URL or connection setting that cannot be used.
    InvalidClientConfig,
    // No Sentinel reported a usable master under the service name.
    MasterNameNotFound,
};

// The kind's name, for messages and debugging ("Io", "ReadOnly", ...).
std::string_view kind_name(RedisErrorKind kind);

class RedisError : public std::exception {
public:
    RedisError(RedisErrorKind kind, std::string message, std::error_code os_error = {});

    // An error reply of the server, classified by its first word ("READONLY You can't ...").
    static RedisError from_reply(std::string_view reply_text);
    static RedisError io(std::string message, std::error_code os_error = {});

    RedisErrorKind kind() const { return kind_; }
    // The first word of an error reply ("WRONGTYPE"); empty for client-side errors.
    const std::string& code() const { return code_; }
    std::error_code os_error() const { return os_error_; }
    bool is_reply() const { return !code_.empty(); }
    // The display text: the server's reply text for error replies, the client's message
    // otherwise. Never holds a password.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // Whether the failed request had already been handed to the socket: the connection broke
    // after sending, so the server may have applied it. Never set for error replies, refused
    // connections or requests on a connection that was already broken.
    bool outcome_unknown() const { return outcome_unknown_; }
    RedisError with_outcome_unknown() const {
        RedisError e = *this;
        e.outcome_unknown_ = true;
        return e;
    }

private:
    RedisErrorKind kind_;
    std::string message_;
    std::string code_;
    std::error_code os_error_;
    bool outcome_unknown_ = false;
};

// The general error value for a Redis client error: its display text as the message and the
// RedisError itself as the typed cause (`err.cause_as<RedisError>()`); marked outcome-unknown
// (Error::is_outcome_unknown) when the RedisError is.
Error to_error(const RedisError& e);

// Whether an attempt's error means the server went away or became a read-only replica, so
// that the store should reconnect and repeat the attempt once.
bool is_failover_error(const RedisError& e);

// Whether a failed Sentinel discovery attempt is worth repeating at construction.
bool is_sentinel_connect_retryable(const RedisError& e);

}  // namespace kestrum::metadata
