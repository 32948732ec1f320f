/*
 * Converts a backend setting's text to its kind, and a kind to its display name.
 */
#include "kestrum/storage/kind.hpp"

#include "kestrum/error/error.hpp"

namespace kestrum::storage {

SharedFsBackendKind SharedFsBackendKind::from_str(std::string_view text) {
    std::string lower(text);
    // Folds ASCII letters only, independent of the locale, so "GDS" matches "gds".
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "posix") return Posix;
    if (lower == "gds") return Gds;
    throw make_error("unsupported shared-fs backend {}; expected posix or gds", debug_quote(lower));
}

std::string_view SharedFsBackendKind::name() const { return v_ == Gds ? "Gds" : "Posix"; }

}  // namespace kestrum::storage
