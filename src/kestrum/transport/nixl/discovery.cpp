/*
 * Finds the NIXL C API library and its plugin directory on disk and prepares the process to use
 * them. search_nixl_runtime goes through explicit settings, the library path, Python site
 * directories and fixed directories in that order, and the first place with both files wins.
 * prepare_nixl_runtime runs this once and exports the plugin directory; preload_nixl_capi opens a
 * library and passes its handle to the capi binding. The preload has to come before the first
 * capi::api() call, which otherwise binds without it.
 */
#include "kestrum/transport/nixl/discovery.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kestrum/error/utf8.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/dynamic_loader.hpp"
#include "kestrum/transport/nixl/capi.hpp"

namespace kestrum::transport::nixl {

namespace {

// The order of versions has no effect on the search, because python_site_dirs collects its results
// in a sorted set.
constexpr std::array<const char*, 4> kPythonVersions = {"python3.13", "python3.12", "python3.11", "python3.10"};

constexpr std::array<const char*, 12> kSystemSiteDirs = {
    "/usr/local/lib/python3.13/dist-packages", "/usr/local/lib/python3.12/dist-packages",
    "/usr/local/lib/python3.11/dist-packages", "/usr/local/lib/python3.10/dist-packages",
    "/usr/local/lib/python3.13/site-packages", "/usr/local/lib/python3.12/site-packages",
    "/usr/local/lib/python3.11/site-packages", "/usr/local/lib/python3.10/site-packages",
    "/usr/lib/python3.13/dist-packages",       "/usr/lib/python3.12/dist-packages",
    "/usr/lib/python3.11/dist-packages",       "/usr/lib/python3.10/dist-packages",
};

// Where NIXL's Python wheels keep the library and its plugins, below a site directory.
constexpr std::array<const char*, 6> kWheelLibDirs = {
    ".nixl_cu13.mesonpy.libs", ".nixl_cu12.mesonpy.libs", ".nixl.mesonpy.libs",
    "nixl_cu13.libs/nixl",     "nixl_cu12.libs/nixl",     "nixl.libs/nixl",
};

// Order counts here: the first directory with a full match ends the search.
constexpr std::array<const char*, 7> kFixedDirs = {
    "/opt/nvidia/nvda_nixl/lib/x86_64-linux-gnu", "/opt/nvidia/nvda_nixl/lib64", "/opt/nvidia/nvda_nixl/lib",
    "/usr/local/lib/x86_64-linux-gnu",            "/usr/local/lib",              "/usr/lib/x86_64-linux-gnu",
    "/usr/lib",
};

std::string join(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

// stat follows symbolic links, so a dangling link counts as missing. The kind of file is not
// checked.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The parent directory of a path, none for "/" and the empty path: trailing separators are
// not a component, and a bare name's parent is the empty (current) directory.
std::optional<std::string> parent_dir(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return std::nullopt;
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return std::string("/");
    // Repeated separators leave a tail to trim: "/a//b" is cut at its last slash to "/a/", then
    // shortened to "/a".
    std::string parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

// Splits at colons and drops empty pieces: "/a::/b" gives "/a" and "/b".
std::vector<std::string> split_nonempty(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) out.push_back(std::move(part));
        if (colon == std::string::npos) break;
        // After a trailing colon, start equals text.size(); substr accepts that and gives an empty
        // piece, which is dropped before the loop ends.
        start = colon + 1;
    }
    return out;
}

// Starts from the plugin directory, the reverse of discover_nixl_runtime. The plugin must lie in
// it, and the C API library there or one level up: for /opt/x/plugins, /opt/x is tried second.
std::optional<NixlRuntimePaths> from_plugin_dir_setting(const std::string& plugin_dir) {
    if (!exists(join(plugin_dir, kPluginLibraryName))) return std::nullopt;
    auto parent = parent_dir(plugin_dir);
    if (!parent) return std::nullopt;
    for (const auto& dir : {plugin_dir, *parent}) {
        const auto lib = join(dir, capi::kCapiLibraryName);
        if (exists(lib)) return NixlRuntimePaths{lib, plugin_dir};
    }
    return std::nullopt;
}

// The preload's stored outcome: empty on success, else the failure message.
struct PreloadOutcome {
    std::string failure;
};

}  // namespace

// A value that is not valid UTF-8 counts as unset. The text is copied because a later setenv may
// invalidate the pointer from getenv.
std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Both files must be present. A "plugins" subdirectory is preferred to plugins lying beside the
// library.
std::optional<NixlRuntimePaths> discover_nixl_runtime(const std::string& dir) {
    const auto lib = join(dir, capi::kCapiLibraryName);
    if (!exists(lib)) return std::nullopt;
    const auto plugins = join(dir, "plugins");
    if (exists(join(plugins, kPluginLibraryName))) return NixlRuntimePaths{lib, plugins};
    if (exists(join(dir, kPluginLibraryName))) return NixlRuntimePaths{lib, dir};
    return std::nullopt;
}

std::vector<std::string> python_site_dirs(const EnvLookup& env) {
    std::set<std::string> dirs;  // ordered byte-wise, duplicates collapse
    for (const char* prefix_var : {"CONDA_PREFIX", "VIRTUAL_ENV"}) {
        if (auto prefix = env(prefix_var)) {
            // With a prefix of /opt/env this adds /opt/env/lib/python3.13/site-packages and its
            // three siblings, whether or not they exist; the search tests for files later.
            for (const char* version : kPythonVersions) dirs.insert(fmt::format("{}/lib/{}/site-packages", *prefix, version));
        }
    }
    if (auto pythonpath = env("PYTHONPATH")) {
        for (auto& entry : split_nonempty(*pythonpath)) dirs.insert(std::move(entry));
    }
    for (const char* dir : kSystemSiteDirs) dirs.insert(dir);
    // The sorted order becomes the search order, so python3.10 comes before python3.13 under the
    // same prefix and the order of PYTHONPATH entries is lost.
    return {dirs.begin(), dirs.end()};
}

std::optional<NixlRuntimePaths> search_nixl_runtime(const EnvLookup& env) {
    // A setting that leads to no full match is not an error; the search goes on with the next
    // source.
    if (auto dir = env("KESTRUM_NIXL_LIB_DIR")) {
        if (auto found = discover_nixl_runtime(*dir)) return found;
    }
    if (auto plugin_dir = env("KESTRUM_NIXL_PLUGIN_DIR")) {
        if (auto found = from_plugin_dir_setting(*plugin_dir)) return found;
    }
    if (auto path = env("LD_LIBRARY_PATH")) {
        for (const auto& dir : split_nonempty(*path)) {
            if (auto found = discover_nixl_runtime(dir)) return found;
        }
    }
    // All wheel directories of one site are tried before the next site.
    for (const auto& site : python_site_dirs(env)) {
        for (const char* sub : kWheelLibDirs) {
            if (auto found = discover_nixl_runtime(join(site, sub))) return found;
        }
    }
    for (const char* dir : kFixedDirs) {
        if (auto found = discover_nixl_runtime(dir)) return found;
    }
    return std::nullopt;
}

std::optional<NixlRuntimePaths> ensure_nixl_runtime() {
    auto found = search_nixl_runtime(process_env);
    // Presence is what counts here, whatever the value holds.
    const bool plugin_dir_preset = std::getenv("NIXL_PLUGIN_DIR") != nullptr;
    // A preset NIXL_PLUGIN_DIR silences the warning, but the result is still empty.
    if (!found) {
        if (!plugin_dir_preset) {
            KESTRUM_LOG_WARN(kNixlLogTarget,
                             "could not auto-detect NIXL runtime; set KESTRUM_NIXL_LIB_DIR and/or "
                             "KESTRUM_NIXL_PLUGIN_DIR, "
                             "or activate the conda/python env first");
        }
        return std::nullopt;
    }
    // A preset value is left alone, so the returned plugin_dir can differ from what the
    // environment names.
    if (!plugin_dir_preset) {
        KESTRUM_LOG_DEBUG(kNixlLogTarget, "auto-detected NIXL plugin dir",
                          log::field("plugin_dir", found->plugin_dir));
        ::setenv("NIXL_PLUGIN_DIR", found->plugin_dir.c_str(), 0);
    }
    return found;
}

// The search and the setenv run on the first call only; later changes to the environment are not
// seen.
std::optional<NixlRuntimePaths> prepare_nixl_runtime() {
    static const auto* outcome = new std::optional<NixlRuntimePaths>(ensure_nixl_runtime());
    return *outcome;
}

void preload_nixl_capi(const std::string& lib_path) {
    // Only the first call's lib_path is opened; later calls reuse that outcome even for another
    // path.
    static const PreloadOutcome* outcome = [&] {
        dlerror();
        void* handle = dlopen(lib_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            return new PreloadOutcome{fmt::format("failed to preload {}: {}", lib_path, loader_error())};
        }
        // Recorded on success only. After a failure the slot stays as it was, and the capi binding
        // can still try the library by name.
        capi::remember_preloaded_handle(handle);
        return new PreloadOutcome{};
    }();
    // This runs on every call, so a failed preload is logged again each time, but it never throws
    // for it.
    if (!outcome->failure.empty()) {
        KESTRUM_LOG_WARN(kNixlLogTarget, "NIXL C API preload failed", log::field("err", outcome->failure));
    }
}

}  // namespace kestrum::transport::nixl
