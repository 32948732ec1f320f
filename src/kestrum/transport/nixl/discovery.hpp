#pragma once
// Finding the NIXL runtime on this host before the first agent exists: the C API library
// "libnixl_capi.so" and the directory of its UCX plugin "libplugin_UCX.so". The search looks at
// the system's own settings, the loader path, Python environments and a few fixed install
// locations; the plugin directory it finds is exported as NIXL_PLUGIN_DIR (the NIXL runtime reads
// it), and the library is opened once for the rest of the process so that the C API binding
// finds it even off the loader's search path.
//
// The export writes the process environment, which races any thread that reads it: front ends
// call prepare_nixl_runtime() before they start the async runtime's threads. The transport
// calls it too and then only reuses the outcome.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::transport::nixl {

inline constexpr const char* kPluginLibraryName = "libplugin_UCX.so";

// Where the runtime was found.
struct NixlRuntimePaths {
    std::string lib_path;    // the directory joined with "libnixl_capi.so"
    std::string plugin_dir;  // the directory that holds "libplugin_UCX.so"

    friend bool operator==(const NixlRuntimePaths&, const NixlRuntimePaths&) = default;
};

// Reads one environment variable; nullopt when absent or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment through that rule.
std::optional<std::string> process_env(const char* name);

// Probes one directory: the library must lie in it, and the plugin in its "plugins"
// subdirectory (preferred) or beside the library.
std::optional<NixlRuntimePaths> discover_nixl_runtime(const std::string& dir);

// The Python site directories to look under, each once, in ascending byte order.
std::vector<std::string> python_site_dirs(const EnvLookup& env);

// The whole search, without logging or touching the environment: the library directory
// setting, the plugin directory setting, LD_LIBRARY_PATH, the Python site directories with
// their NIXL wheel sub-folders, then the fixed install directories. The first match wins.
std::optional<NixlRuntimePaths> search_nixl_runtime(const EnvLookup& env);

// The search on the process environment, with its logs and the NIXL_PLUGIN_DIR export (a
// present NIXL_PLUGIN_DIR is never overwritten). Runs every time it is called.
std::optional<NixlRuntimePaths> ensure_nixl_runtime();

// ensure_nixl_runtime once per process, then its stored outcome. Call before any thread that
// reads the environment exists.
std::optional<NixlRuntimePaths> prepare_nixl_runtime();

// Opens the C API library at lib_path once per process (lazy binding, local symbols, never
// closed). Every call logs the stored failure, if the one load failed; nothing is retried.
void preload_nixl_capi(const std::string& lib_path);

}  // namespace kestrum::transport::nixl
