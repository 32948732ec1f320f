#pragma once
// Which shared-filesystem backend a client uses, and the settings a client's shared
// filesystem is built with.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::storage {

// `Posix` (ordinary files, Posix backend) or `Gds` (GPUDirect Storage).
class SharedFsBackendKind {
public:
    enum Value : std::uint8_t { Posix, Gds };

    constexpr SharedFsBackendKind(Value v = Posix) : v_(v) {}  // NOLINT: converts like the enum
    constexpr operator Value() const { return v_; }           // NOLINT

    // "posix" or "gds" in any case; anything else throws
    // "unsupported shared-fs backend {}; expected posix or gds" with the lower-cased text quoted.
    static SharedFsBackendKind from_str(std::string_view text);
    // "Posix" or "Gds".
    std::string_view name() const;

private:
    Value v_;
};

// The shared-filesystem settings of a client: the root directory and the backend kind.
struct SharedFsConfig {
    std::string root_dir;
    SharedFsBackendKind kind = SharedFsBackendKind::Posix;
};

}  // namespace kestrum::storage
