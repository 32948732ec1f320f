/*
 * Resolves a fixed list of C functions from a dynamically opened library into a table of typed
 * pointers, which callers reach through api(). A handle stored by remember_preloaded_handle is
 * preferred; without one, the first api() call opens the library by name. The outcome, table or
 * error text, sits in one function-local static, so a handle recorded after that call changes
 * nothing. check and call_error turn a returned status into an exception.
 */
#include "kestrum/transport/nixl/capi.hpp"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kestrum/transport/dynamic_loader.hpp"

namespace kestrum::transport::nixl::capi {

namespace {

// Names and fields are paired by position alone, so this order must match the take_symbol calls in
// bind(). A swapped pair would still compile and put a function behind the wrong signature.
constexpr std::array<const char*, 28> kSymbols = {
    "nixl_capi_create_agent",       "nixl_capi_destroy_agent",     "nixl_capi_get_plugin_params",
    "nixl_capi_destroy_mem_list",   "nixl_capi_destroy_params",    "nixl_capi_create_backend",
    "nixl_capi_destroy_backend",    "nixl_capi_get_backend",       "nixl_capi_create_opt_args",
    "nixl_capi_opt_args_add_backend", "nixl_capi_destroy_opt_args", "nixl_capi_create_reg_dlist",
    "nixl_capi_reg_dlist_add_desc", "nixl_capi_destroy_reg_dlist", "nixl_capi_register_mem",
    "nixl_capi_deregister_mem",     "nixl_capi_get_local_md",      "nixl_capi_load_remote_md",
    "nixl_capi_invalidate_remote_md", "nixl_capi_free_buffer",     "nixl_capi_create_xfer_dlist",
    "nixl_capi_xfer_dlist_add_desc", "nixl_capi_destroy_xfer_dlist", "nixl_capi_create_xfer_req",
    "nixl_capi_post_xfer_req",      "nixl_capi_get_xfer_status",   "nixl_capi_release_xfer_req",
    "nixl_capi_destroy_xfer_req",
};

std::atomic<void*> g_preloaded{nullptr};

// With a table the error is empty; without one it holds the reason that api() throws.
struct Binding {
    std::optional<Api> table;
    std::string error;
};

Binding bind() {
    void* handle = g_preloaded.load(std::memory_order_acquire);
    if (!handle) {
        // Clears any error left by an earlier loader call, so that text read after a failure
        // belongs to this dlopen.
        dlerror();
        handle = dlopen(kCapiLibraryName, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) return Binding{std::nullopt, fmt::format("NIXL C API is unavailable ({})", loader_error())};
    }
    // Every name is resolved before a field is set, so one missing function fails the whole
    // binding and no half-filled table gets out.
    std::array<void*, kSymbols.size()> e{};
    for (std::size_t i = 0; i < kSymbols.size(); ++i) {
        dlerror();
        e[i] = dlsym(handle, kSymbols[i]);
        if (!e[i]) {
            return Binding{std::nullopt,
                           fmt::format("NIXL C API function {} is missing ({})", kSymbols[i], loader_error())};
        }
    }
    // The index moves on by one per line: e[0] goes to create_agent, e[27] to destroy_xfer_req.
    Api a{};
    std::size_t i = 0;
    take_symbol(a.create_agent, e[i++]);
    take_symbol(a.destroy_agent, e[i++]);
    take_symbol(a.get_plugin_params, e[i++]);
    take_symbol(a.destroy_mem_list, e[i++]);
    take_symbol(a.destroy_params, e[i++]);
    take_symbol(a.create_backend, e[i++]);
    take_symbol(a.destroy_backend, e[i++]);
    take_symbol(a.get_backend, e[i++]);
    take_symbol(a.create_opt_args, e[i++]);
    take_symbol(a.opt_args_add_backend, e[i++]);
    take_symbol(a.destroy_opt_args, e[i++]);
    take_symbol(a.create_reg_dlist, e[i++]);
    take_symbol(a.reg_dlist_add_desc, e[i++]);
    take_symbol(a.destroy_reg_dlist, e[i++]);
    take_symbol(a.register_mem, e[i++]);
    take_symbol(a.deregister_mem, e[i++]);
    take_symbol(a.get_local_md, e[i++]);
    take_symbol(a.load_remote_md, e[i++]);
    take_symbol(a.invalidate_remote_md, e[i++]);
    take_symbol(a.free_buffer, e[i++]);
    take_symbol(a.create_xfer_dlist, e[i++]);
    take_symbol(a.xfer_dlist_add_desc, e[i++]);
    take_symbol(a.destroy_xfer_dlist, e[i++]);
    take_symbol(a.create_xfer_req, e[i++]);
    take_symbol(a.post_xfer_req, e[i++]);
    take_symbol(a.get_xfer_status, e[i++]);
    take_symbol(a.release_xfer_req, e[i++]);
    take_symbol(a.destroy_xfer_req, e[i++]);
    return Binding{a, {}};
}

// Created once and never destroyed: blocking-pool threads may still call into NIXL while the
// process exits.
const Binding& binding() {
    // The initializer runs once even if several threads arrive together; the others wait for it.
    static const Binding* b = new Binding(bind());
    return *b;
}

}  // namespace

// The exchange succeeds only while the slot is null; a later handle is ignored and not closed
// here.
void remember_preloaded_handle(void* handle) {
    void* expected = nullptr;
    g_preloaded.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

const Api& api() {
    const auto& b = binding();
    if (!b.table) throw make_error("nixl error: {}", b.error);
    return *b.table;
}

// The function name comes without its prefix: "register_mem" is reported as
// nixl_capi_register_mem.
Error call_error(std::string_view function, Status status) {
    return make_error("nixl error: nixl_capi_{} failed with status {}", function, status);
}

// kInProgress throws too, so a caller for which 1 is a normal answer must test for it first.
void check(std::string_view function, Status status) {
    if (status != kOk) throw call_error(function, status);
}

}  // namespace kestrum::transport::nixl::capi
