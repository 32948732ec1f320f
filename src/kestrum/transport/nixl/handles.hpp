#pragma once
// Owning wrappers of NIXL C API handles. Each releases its handle in its destructor; a failed
// release can only be ignored there (the handle is gone either way).

#include <cstdint>
#include <utility>
#include <vector>

#include "kestrum/transport/nixl/capi.hpp"
#include "kestrum/transport/nixl/memory.hpp"

namespace kestrum::transport::nixl {

// A move-only owner of one handle, released by `Release`.
template <class Release>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(void* h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    void* get() const { return h_; }
    void reset() {
        if (h_) Release{}(std::exchange(h_, nullptr));
    }

private:
    void* h_ = nullptr;
};

struct ReleaseOptArgs {
    void operator()(void* h) const { capi::api().destroy_opt_args(h); }
};
struct ReleaseXferDList {
    void operator()(void* h) const { capi::api().destroy_xfer_dlist(h); }
};
using OptArgsHandle = UniqueHandle<ReleaseOptArgs>;
using XferDListHandle = UniqueHandle<ReleaseXferDList>;

// Fresh optional arguments that name `backend`.
OptArgsHandle make_opt_args(capi::Backend backend);

// One live memory registration of an agent; dropping it deregisters the region.
class Registration {
public:
    Registration() = default;
    // Registers (ptr, len, device) of type `mem` with `agent`, passing `args`. Throws "nixl error: {}".
    static Registration create(capi::Agent agent, capi::Backend backend, std::uint64_t ptr, std::uint64_t len,
                               MemClass mem, capi::OptArgs args);
    Registration(Registration&& o) noexcept
        : agent_(std::exchange(o.agent_, nullptr)), backend_(o.backend_), list_(std::exchange(o.list_, nullptr)) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

private:
    void release();

    capi::Agent agent_ = nullptr;
    capi::Backend backend_ = nullptr;
    capi::RegDList list_ = nullptr;
};

// A transfer request of an agent; dropping it releases and destroys the request.
class XferRequest {
public:
    XferRequest() = default;
    XferRequest(capi::Agent agent, capi::XferReq req) : agent_(agent), req_(req) {}
    XferRequest(XferRequest&& o) noexcept : agent_(o.agent_), req_(std::exchange(o.req_, nullptr)) {}
    XferRequest& operator=(XferRequest&& o) noexcept;
    XferRequest(const XferRequest&) = delete;
    XferRequest& operator=(const XferRequest&) = delete;
    ~XferRequest();

    capi::XferReq get() const { return req_; }
    // Releases now; false when NIXL refused (the request may still be running and is kept).
    bool try_release();

private:
    void reset();

    capi::Agent agent_ = nullptr;
    capi::XferReq req_ = nullptr;
};

// Everything one transfer created, released in the safe order: the request first, then the
// descriptor lists, the temporary registrations and the optional arguments.
struct TransferResources {
    OptArgsHandle opt_args;
    std::vector<Registration> temporary;
    XferDListHandle local;
    XferDListHandle remote;
    XferRequest request;
};

}  // namespace kestrum::transport::nixl
