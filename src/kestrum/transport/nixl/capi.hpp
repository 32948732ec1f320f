#pragma once
// Run-time binding of the NIXL C API. Nothing here links against NIXL: the functions are looked
// up by name in the library that the dynamic loader knows as "libnixl_capi.so" (the handle that
// the preload opened, or the loader's own search), once per process; the outcome is kept and
// never retried.
//
// The entry points are declared here in our own words, with only what the system passes to
// them. Every handle is opaque. Every call answers a status: 0 success, 1 "in progress" (posting
// and polling a transfer only), anything else a failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.hpp"

namespace kestrum::transport::nixl {

// Log target of every event of the NIXL layer.
inline constexpr std::string_view kNixlLogTarget = "kestrum::transport::nixl";

namespace capi {

using Status = int;
inline constexpr Status kOk = 0;
inline constexpr Status kInProgress = 1;

using Agent = void*;
using Backend = void*;
using MemList = void*;    // the memory kinds a plugin supports
using Params = void*;     // a plugin's parameter set
using OptArgs = void*;    // optional arguments of a registration or request (names the backend)
using RegDList = void*;   // a registration descriptor list; also the handle of a live registration
using XferDList = void*;  // a transfer descriptor list
using XferReq = void*;    // a transfer request

// Transfer directions.
inline constexpr int kXferRead = 0;   // remote bytes into local memory
inline constexpr int kXferWrite = 1;  // local bytes into remote memory

// The entry points, in the order they are looked up. All of them must resolve.
struct Api {
    Status (*create_agent)(const char* name, Agent* out);
    Status (*destroy_agent)(Agent agent);
    Status (*get_plugin_params)(Agent agent, const char* plugin, MemList* mems, Params* params);
    Status (*destroy_mem_list)(MemList mems);
    Status (*destroy_params)(Params params);
    Status (*create_backend)(Agent agent, const char* plugin, Params params, Backend* out);
    Status (*destroy_backend)(Agent agent, Backend backend);
    // Success with a null result when the agent has no backend of that name.
    Status (*get_backend)(Agent agent, const char* plugin, Backend* out);
    Status (*create_opt_args)(OptArgs* out);
    Status (*opt_args_add_backend)(OptArgs args, Backend backend);
    Status (*destroy_opt_args)(OptArgs args);
    Status (*create_reg_dlist)(int mem_type, RegDList* out);
    Status (*reg_dlist_add_desc)(RegDList list, std::uint64_t addr, std::uint64_t len, std::uint64_t device_id);
    Status (*destroy_reg_dlist)(RegDList list);
    Status (*register_mem)(Agent agent, RegDList list, OptArgs args);
    Status (*deregister_mem)(Agent agent, RegDList list, OptArgs args);
    // The agent's metadata, in a buffer released with free_buffer.
    Status (*get_local_md)(Agent agent, void** data, std::size_t* len);
    // The loaded agent's name, a NUL-terminated buffer released with free_buffer.
    Status (*load_remote_md)(Agent agent, const void* data, std::size_t len, char** remote_name);
    Status (*invalidate_remote_md)(Agent agent, const char* remote_name);
    Status (*free_buffer)(void* buffer);
    Status (*create_xfer_dlist)(int mem_type, XferDList* out);
    Status (*xfer_dlist_add_desc)(XferDList list, std::uint64_t addr, std::uint64_t len, std::uint64_t device_id);
    Status (*destroy_xfer_dlist)(XferDList list);
    Status (*create_xfer_req)(Agent agent, int direction, XferDList local, XferDList remote, const char* remote_name,
                              OptArgs args, XferReq* out);
    Status (*post_xfer_req)(Agent agent, XferReq req);
    Status (*get_xfer_status)(Agent agent, XferReq req);
    Status (*release_xfer_req)(Agent agent, XferReq req);
    Status (*destroy_xfer_req)(XferReq req);
};

// The library's file name.
inline constexpr const char* kCapiLibraryName = "libnixl_capi.so";

// The table, bound on first call; throws "nixl error: {}" with the reason when the library or a
// function is missing (the same reason on every later call).
const Api& api();

// Records the handle that the preload opened, so that the binding uses exactly that library.
// Only the first handle counts; called before the first api().
void remember_preloaded_handle(void* handle);

// "nixl error: {}": the failure of one C API call, named with its status.
Error call_error(std::string_view function, Status status);
// Throws call_error unless `status` is success.
void check(std::string_view function, Status status);

}  // namespace capi
}  // namespace kestrum::transport::nixl
