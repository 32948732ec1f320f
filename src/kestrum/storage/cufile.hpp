#pragma once
// Run-time access to the GPUDirect Storage user library (cuFile). Nothing links against it:
// the library is opened with dlopen from a candidate list on first use, its six entry points
// and the outcome of opening its driver are kept for the life of the process and never
// retried, and the library is never unloaded.
//
// The C entry points are declared here in our own words, with only what the system passes to
// them: every call but the read returns a pair of status codes (the cuFile status, 0 on
// success, and a CUDA status); the read returns a byte count, 0 when it made no progress, or a
// negated errno value.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::storage::cufile {

// The status pair returned by the registration and driver calls.
struct CuFileStatus {
    std::int32_t cufile = 0;  // 0: success
    std::int32_t cuda = 0;    // CUDA status behind a failure, 0 when none
};

// What a file is registered by: a kind tag (1: an ordinary file descriptor), the descriptor
// (the union is as wide as a pointer, which other kinds of handle use), and no file-system
// callbacks of our own.
inline constexpr std::int32_t kHandleTypeFd = 1;
struct CuFileDescriptor {
    std::int32_t handle_type = 0;
    union {
        int fd;
        void* other;
    } handle{};
    const void* fs_ops = nullptr;
};

// The handle cuFile gives for a registered file.
using CuFileHandle = void*;

// The entry points, in the order they are looked up. All six must resolve.
struct CuFileApi {
    CuFileStatus (*cuFileDriverOpen)();
    CuFileStatus (*cuFileHandleRegister)(CuFileHandle* handle, CuFileDescriptor* descriptor);
    void (*cuFileHandleDeregister)(CuFileHandle handle);
    CuFileStatus (*cuFileBufRegister)(const void* base, std::size_t length, int flags);
    CuFileStatus (*cuFileBufDeregister)(const void* base);
    ssize_t (*cuFileRead)(CuFileHandle handle, void* base, std::size_t size, off_t file_offset, off_t buffer_offset);
};

// The symbol names, in table order.
extern const std::array<const char*, 6> kCuFileSymbols;

// Reads one environment variable: its value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// root/targets/x86_64-linux/lib, root/lib64, root/lib.
std::vector<std::string> cuda_lib_dirs(std::string_view root);

// The library files to try, in order, without repeats: KESTRUM_CUFILE_LIB_PATH as given; the
// three file names in KESTRUM_CUFILE_LIB_DIR; in each library folder of CUDA_HOME (else
// CUDA_PATH); in each library folder of /usr/local/cuda; then the three bare names for the
// loader's own search. A variable that is unset, empty or not valid UTF-8 counts as unset.
std::vector<std::string> cufile_candidates(const EnvLookup& env);
// The same from the process environment.
std::vector<std::string> cufile_candidates();

// The table, loaded on first call; nullptr when no candidate gave all six symbols. Never
// retried. The first successful load logs DEBUG "libcufile loaded" with the candidate and the
// file the loader mapped.
const CuFileApi* cufile_api();
// "failed to load libcufile for GDS shared-fs backend (last error: {})"; empty when loaded.
const std::string& cufile_load_error_text();

// Opens the cuFile driver once per process (loading the library first) and keeps the outcome:
// empty on success, else the load error or the driver call's status text. Never retried, and
// the driver is never closed.
const std::string& driver_open_error_text();
// Throws the stored failure of driver_open_error_text(), if any.
void ensure_driver_open();

// "{call} failed: cufile status {}" and, when the CUDA status is not 0, ", cuda status {}".
std::string status_text(std::string_view call, CuFileStatus status);

}  // namespace kestrum::storage::cufile
