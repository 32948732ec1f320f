/*
 * Finds and loads the cuFile library at run time and opens its driver. `cufile_candidates` builds
 * the ordered list of files, `load_cufile_api` takes the first that has the full set of symbols,
 * and `cufile_load` keeps the table or the error text. `open_driver` builds on that, so one call
 * of `ensure_driver_open` triggers the whole chain. Failures travel as text, empty on success,
 * until `ensure_driver_open` turns them into an exception.
 */
#include "kestrum/storage/cufile.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::storage::cufile {

// The positions are tied to the `take` calls in load_cufile_api, which cast each entry to a fixed
// signature. Reordering the names alone would put a function behind the wrong type.
const std::array<const char*, 6> kCuFileSymbols = {
    "cuFileDriverOpen", "cuFileHandleRegister", "cuFileHandleDeregister",
    "cuFileBufRegister", "cuFileBufDeregister", "cuFileRead",
};

namespace {

constexpr std::string_view kTarget = "kestrum::storage::gds";
constexpr std::array<const char*, 3> kFileNames = {"libcufile.so.0", "libcufile.so.1", "libcufile.so"};

// Keeps the earliest position of a repeated name, which is the one with the highest priority.
void push_unique(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

void push_cufile_names(std::vector<std::string>& list, std::string_view dir) {
    for (const char* name : kFileNames) push_unique(list, fmt::format("{}/{}", dir, name));
}

std::string loader_error() {
    // dlerror clears the message it returns, so it is called once and its text is copied at once.
    const char* e = dlerror();
    return e ? std::string(e) : std::string("unknown dynamic loader error");
}

// The file mapped at `address`: the path column of the /proc/self/maps line whose range holds
// it (empty when that column is no path); without such a line, the name the dynamic loader
// reports, if any.
std::string mapped_file_of(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (maps && std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        // An anonymous mapping has no sixth column, which leaves `path` empty.
        fields >> range >> perms >> offset >> dev >> inode >> path;
        auto dash = range.find('-');
        if (dash == std::string::npos) continue;
        std::uintptr_t lo = 0;
        std::uintptr_t hi = 0;
        try {
            lo = std::stoull(range.substr(0, dash), nullptr, 16);
            hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (target < lo || target >= hi) continue;
        if (!path.empty() && path.front() == '/') return path;
        return {};
    }
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname && *info.dli_fname) return info.dli_fname;
    return {};
}

struct CuFileLoad {
    std::optional<CuFileApi> table;
    std::string error;
};

template <class Fn>
void take(Fn& slot, void* entry) {
    slot = reinterpret_cast<Fn>(entry);
}

CuFileLoad load_cufile_api() {
    std::string last_error;
    for (const auto& candidate : cufile_candidates()) {
        // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
        // later. A candidate without a slash makes the loader search its own paths.
        void* handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            // Each failure replaces the one before, so the final text tells only of the last
            // candidate that failed, not necessarily of the path set in the environment.
            last_error = fmt::format("{}: {}", candidate, loader_error());
            continue;
        }
        std::array<void*, kCuFileSymbols.size()> entries{};
        bool complete = true;
        for (std::size_t i = 0; i < kCuFileSymbols.size(); ++i) {
            // Clears any older error, so that the text fetched after a failed lookup belongs to
            // this symbol.
            dlerror();
            entries[i] = dlsym(handle, kCuFileSymbols[i]);
            if (!entries[i]) {
                last_error = fmt::format("{}: {}", candidate, loader_error());
                complete = false;
                break;
            }
        }
        // An incomplete library stays open: a failed load is never retried, and unloading a
        // vendor library that may have started threads is not worth the risk.
        if (!complete) continue;
        CuFileApi api{};
        take(api.cuFileDriverOpen, entries[0]);
        take(api.cuFileHandleRegister, entries[1]);
        take(api.cuFileHandleDeregister, entries[2]);
        take(api.cuFileBufRegister, entries[3]);
        take(api.cuFileBufDeregister, entries[4]);
        take(api.cuFileRead, entries[5]);
        // A bare candidate name does not tell which file was loaded, so the address of a resolved
        // function is looked up instead.
        auto path = mapped_file_of(entries[0]);
        if (path.empty()) {
            KESTRUM_LOG_DEBUG(kTarget, "libcufile loaded", log::field("candidate", candidate));
        } else {
            KESTRUM_LOG_DEBUG(kTarget, "libcufile loaded", log::field("candidate", candidate),
                              log::field("path", path));
        }
        return CuFileLoad{api, {}};
    }
    return CuFileLoad{std::nullopt,
                      fmt::format("failed to load libcufile for GDS shared-fs backend (last error: {})", last_error)};
}

// Created once (thread-safe) and never destroyed: blocking jobs may still read while the
// process exits.
const CuFileLoad& cufile_load() {
    static const CuFileLoad* load = new CuFileLoad(load_cufile_api());
    return *load;
}

std::string open_driver() {
    const auto* api = cufile_api();
    if (!api) return cufile_load_error_text();
    auto status = api->cuFileDriverOpen();
    // Success is judged by the cuFile status alone; the CUDA status only adds to the text.
    if (status.cufile != 0) return status_text("cuFileDriverOpen", status);
    return {};
}

}  // namespace

std::vector<std::string> cuda_lib_dirs(std::string_view root) {
    return {fmt::format("{}/targets/x86_64-linux/lib", root), fmt::format("{}/lib64", root),
            fmt::format("{}/lib", root)};
}

std::vector<std::string> cufile_candidates(const EnvLookup& env) {
    auto setting = [&env](const char* name) -> std::optional<std::string> {
        auto value = env(name);
        if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
        return value;
    };
    std::vector<std::string> list;
    if (auto path = setting("KESTRUM_CUFILE_LIB_PATH")) push_unique(list, *path);
    if (auto dir = setting("KESTRUM_CUFILE_LIB_DIR")) push_cufile_names(list, *dir);
    auto cuda_root = setting("CUDA_HOME");
    // CUDA_PATH is a fallback, not an addition: it is read only when CUDA_HOME is unset or
    // rejected by `setting`.
    if (!cuda_root) cuda_root = setting("CUDA_PATH");
    if (cuda_root) {
        for (const auto& dir : cuda_lib_dirs(*cuda_root)) push_cufile_names(list, dir);
    }
    // With CUDA_HOME=/usr/local/cuda and no KESTRUM settings, the loop above has already added 3
    // folders x 3 names = 9 entries and this one adds none; the bare names then bring the list to
    // 12.
    for (const auto& dir : cuda_lib_dirs("/usr/local/cuda")) push_cufile_names(list, dir);
    for (const char* name : kFileNames) push_unique(list, name);
    return list;
}

std::vector<std::string> cufile_candidates() {
    return cufile_candidates([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

const CuFileApi* cufile_api() {
    const auto& load = cufile_load();
    // Points into an object that is never destroyed, so callers may keep the pointer.
    return load.table ? &*load.table : nullptr;
}

const std::string& cufile_load_error_text() { return cufile_load().error; }

const std::string& driver_open_error_text() {
    static const std::string* outcome = new std::string(open_driver());
    return *outcome;
}

void ensure_driver_open() {
    const auto& failure = driver_open_error_text();
    if (!failure.empty()) throw Error(failure);
}

std::string status_text(std::string_view call, CuFileStatus status) {
    // For cuFileBufRegister, the pair 5 and 0 gives "cuFileBufRegister failed: cufile status 5";
    // the pair 5 and 3 appends ", cuda status 3".
    if (status.cuda == 0) return fmt::format("{} failed: cufile status {}", call, status.cufile);
    return fmt::format("{} failed: cufile status {}, cuda status {}", call, status.cufile, status.cuda);
}

}  // namespace kestrum::storage::cufile
