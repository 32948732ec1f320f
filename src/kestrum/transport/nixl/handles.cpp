/*
 * Creates and tears down the C API handles behind registrations, optional arguments and transfer
 * requests. A null handle marks an empty owner: moves take the handle out of the source and
 * releasing clears it, so each handle is given back once. A registration keeps its agent and
 * backend beside the descriptor list because deregistering needs all three.
 */
#include "kestrum/transport/nixl/handles.hpp"

namespace kestrum::transport::nixl {

OptArgsHandle make_opt_args(capi::Backend backend) {
    const auto& api = capi::api();
    capi::OptArgs raw = nullptr;
    capi::check("create_opt_args", api.create_opt_args(&raw));
    // Owned before the next check, which can throw; the handle is then destroyed on the way out.
    OptArgsHandle args(raw);
    capi::check("opt_args_add_backend", api.opt_args_add_backend(raw, backend));
    return args;
}

Registration Registration::create(capi::Agent agent, capi::Backend backend, std::uint64_t ptr, std::uint64_t len,
                                  MemClass mem, capi::OptArgs args) {
    const auto& api = capi::api();
    capi::RegDList list = nullptr;
    capi::check("create_reg_dlist", api.create_reg_dlist(static_cast<int>(mem.type), &list));
    const char* step = "reg_dlist_add_desc";
    auto status = api.reg_dlist_add_desc(list, ptr, len, mem.device_id);
    if (status == capi::kOk) {
        step = "register_mem";
        status = api.register_mem(agent, list, args);
    }
    // No Registration owns the list yet, so it is destroyed by hand before the throw, and the
    // error names the step that failed.
    if (status != capi::kOk) {
        api.destroy_reg_dlist(list);
        throw capi::call_error(step, status);
    }
    Registration r;
    r.agent_ = agent;
    r.backend_ = backend;
    r.list_ = list;
    return r;
}

Registration& Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        release();
        agent_ = std::exchange(o.agent_, nullptr);
        backend_ = o.backend_;
        list_ = std::exchange(o.list_, nullptr);
    }
    return *this;
}

void Registration::release() {
    if (!list_) return;
    const auto& api = capi::api();
    // Deregistration passes optional arguments naming the backend, as registration did.
    capi::OptArgs args = nullptr;
    if (api.create_opt_args(&args) == capi::kOk) {
        api.opt_args_add_backend(args, backend_);
    } else {
        // The region is still deregistered then, with null in place of the arguments.
        args = nullptr;
    }
    api.deregister_mem(agent_, list_, args);
    if (args) api.destroy_opt_args(args);
    api.destroy_reg_dlist(list_);
    list_ = nullptr;
    agent_ = nullptr;
}

XferRequest& XferRequest::operator=(XferRequest&& o) noexcept {
    if (this != &o) {
        reset();
        // The source keeps its agent, which does no harm: a null request alone marks it as empty.
        agent_ = o.agent_;
        req_ = std::exchange(o.req_, nullptr);
    }
    return *this;
}

XferRequest::~XferRequest() { reset(); }

void XferRequest::reset() {
    if (!req_) return;
    const auto& api = capi::api();
    api.release_xfer_req(agent_, req_);
    api.destroy_xfer_req(std::exchange(req_, nullptr));
}

bool XferRequest::try_release() {
    if (!req_) return true;
    const auto& api = capi::api();
    // On refusal the request stays owned, so the caller can try again and the destructor still
    // covers it.
    if (api.release_xfer_req(agent_, req_) != capi::kOk) return false;
    api.destroy_xfer_req(req_);
    req_ = nullptr;
    return true;
}

}  // namespace kestrum::transport::nixl
