/*
 * Builds errors, wraps them in context, renders them, and converts other exceptions to the same
 * type. Construction puts one message in the chain and context() adds in front of it, so the
 * outermost text stays first while the typed cause remains attached.
 */
#include "kestrum/error/error.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kestrum/log/log.hpp"

namespace kestrum {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(KestrumError e) {
    // Rendered before the next line moves e away.
    chain_.push_back(e.display());
    cause_ = std::move(e);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() > 1) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < chain_.size(); ++i) {
            // Causes are numbered only when there are at least two: a chain of a, b, c lists 0: b
            // and 1: c, while a chain of a, b lists just b.
            if (chain_.size() > 2) {
                out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
            } else {
                out += fmt::format("\n    {}", chain_[i]);
            }
        }
    }
    return out;
}

std::string Error::full_text() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

// The pointer must not be null, as rethrowing a null exception_ptr is undefined. Error is caught
// before std::exception, its base class, because that handler keeps only the what() text and would
// lose the typed cause and the outcome-unknown mark.
Error to_error(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        return e;
    } catch (const KestrumError& e) {
        return Error(e);
    } catch (const boost::system::system_error& e) {
        // ---- Interruptions: a cancelled Asio wait keeps its meaning as a typed cause ----
        if (e.code() == boost::asio::error::operation_aborted) return Error::with_cause(e.what(), Cancelled{"operation"});
        return Error(e.what());
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown error");
    }
}

// The log is flushed first because abort() runs no destructors. The precision argument bounds the
// stderr copy, since a string_view need not end in a null character.
void fatal(std::string_view message) {
    log::emit(log::Level::error, "kestrum", message, {});
    log::flush();
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

}  // namespace kestrum
