/*
 * Reads object files into GPU memory through cuFile, and hands everything else to the POSIX
 * functions. A destination that classifies as CUDA device memory takes a read permit, then runs
 * gds_read_file on a blocking thread, which opens, sizes, registers, reads and finally checks the
 * path. Other destinations, host reads and deletes create the root first and then take the POSIX
 * route. The class methods only copy the root into free coroutines.
 */
#include "kestrum/storage/gds.hpp"

#include <fcntl.h>

#include <memory>

#include "kestrum/error/error.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/storage/cufile.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/object_read.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::storage::backend {

namespace {

// A file registered with cuFile; deregistered when dropped (the result is of no use then).
class RegisteredFile {
public:
    // Opening the driver comes first because it throws when cuFile could not be loaded, so the
    // table dereferenced next is there. The descriptor is borrowed and must stay open for this
    // object's lifetime. If registration fails the constructor throws, the destructor does not
    // run, and no handle is deregistered.
    explicit RegisteredFile(int fd) {
        cufile::ensure_driver_open();
        const auto& api = *cufile::cufile_api();
        cufile::CuFileDescriptor descriptor;
        descriptor.handle_type = cufile::kHandleTypeFd;
        descriptor.handle.fd = fd;
        auto status = api.cuFileHandleRegister(&handle_, &descriptor);
        if (status.cufile != 0) throw Error(cufile::status_text("cuFileHandleRegister", status));
    }
    RegisteredFile(const RegisteredFile&) = delete;
    RegisteredFile& operator=(const RegisteredFile&) = delete;
    ~RegisteredFile() { cufile::cufile_api()->cuFileHandleDeregister(handle_); }

    cufile::CuFileHandle handle() const { return handle_; }

private:
    cufile::CuFileHandle handle_ = nullptr;
};

// The destination buffer, registered for the read unless it is empty.
class RegisteredBuffer {
public:
    RegisteredBuffer(std::uint64_t address, std::uint64_t length) : address_(address) {
        // An empty object leaves registered_ false, so the destructor skips the deregistration
        // that would have no matching registration.
        if (length == 0) return;
        auto status = cufile::cufile_api()->cuFileBufRegister(pointer(), length, 0);
        if (status.cufile != 0) throw Error(cufile::status_text("cuFileBufRegister", status));
        registered_ = true;
    }
    RegisteredBuffer(const RegisteredBuffer&) = delete;
    RegisteredBuffer& operator=(const RegisteredBuffer&) = delete;
    ~RegisteredBuffer() {
        if (registered_) cufile::cufile_api()->cuFileBufDeregister(pointer());
    }

private:
    void* pointer() const { return reinterpret_cast<void*>(address_); }
    std::uint64_t address_;
    bool registered_ = false;
};

// The system error alone does not say which file failed, so the path is added here. There is no
// buffered retry: a file system that refuses O_DIRECT fails the read.
UniqueFd open_for_gds_read(const std::filesystem::path& path) {
    try {
        return open_file(path, O_RDONLY | O_DIRECT);
    } catch (const Error& e) {
        throw e.context(fmt::format("open GDS read file {}", path.string()));
    }
}

// Reads until `length` bytes arrived. The file offset and the buffer offset move together.
std::uint64_t gds_read_all(cufile::CuFileHandle handle, std::uint64_t dst, std::uint64_t length) {
    const auto& api = *cufile::cufile_api();
    std::uint64_t offset = 0;
    while (offset < length) {
        // The base address stays the registered one and only the offsets advance. With length
        // 10000 and a first read of 4096, the second call asks for 5904 bytes at offset 4096 in
        // both file and buffer.
        auto n = api.cuFileRead(handle, reinterpret_cast<void*>(dst), length - offset, static_cast<off_t>(offset),
                                static_cast<off_t>(offset));
        if (n < 0) throw os_error(static_cast<int>(-n)).context("cuFileRead failed");
        // The offset would not move on a zero result, so without this throw a file that became
        // shorter would keep the loop running forever.
        if (n == 0) throw make_error("cuFileRead made no progress after {} bytes", offset);
        offset += static_cast<std::uint64_t>(n);
    }
    return offset;
}

// Blocking. Members are released in reverse order of their making: the buffer registration,
// the file registration, then (after the check that the file was not recycled meanwhile) the
// descriptor, the caller's permit last.
std::uint64_t gds_read_file(const std::filesystem::path& path, std::uint64_t dst, std::uint64_t capacity) {
    auto fd = open_for_gds_read(path);
    // Length and identity come from one fstat of the open descriptor, so they describe the same
    // file even if the path is renamed in between.
    const auto opened = file_status(fd.get());
    const auto length = opened.length;
    // The whole object must fit, since nothing is read partially: a 12288-byte file fails against
    // a capacity of 8192, while a 4096-byte one passes and leaves the rest of the buffer
    // untouched.
    if (length > capacity) {
        throw make_error("shared-fs object is larger than destination device buffer ({})", capacity);
    }
    // The registrations live inside the lambda and the descriptor outside it, so the descriptor is
    // still open when the path is checked and its inode cannot have been reused.
    return read_object_file(path, opened, [&] {
        RegisteredFile file(fd.get());
        RegisteredBuffer buffer(dst, length);
        auto total = gds_read_all(file.handle(), dst, length);
        if (total != length) throw make_error("cuFileRead read {} bytes, expected {} bytes", total, length);
        return length;
    });
}

// Directory creation can block on a shared file system, so it runs on the blocking pool with its
// own copy of the path. An existing directory counts as success, which makes it fine to repeat
// before each operation.
Task<void> make_root(std::filesystem::path root) {
    auto job = [root] { create_dir_all(root); };
    co_await runtime::spawn_blocking(std::move(job));
}

Task<std::vector<std::uint8_t>> gds_read(std::filesystem::path root, std::filesystem::path path) {
    co_await make_root(root);
    co_return co_await posix_read(std::move(path));
}

// The destination is the caller's host buffer, given as address and length.
Task<std::uint64_t> gds_read_into(std::filesystem::path root, std::filesystem::path path, std::uint8_t* dst,
                                  std::uint64_t dst_len) {
    // The root is copied here because the next line moves it into the backend. That backend lives
    // in this coroutine's frame, so it outlasts the read awaited on it.
    co_await make_root(root);
    PosixSharedFsBackend posix(std::move(root));
    co_return co_await posix.read_into(std::move(path), dst, dst_len);
}

Task<void> gds_delete(std::filesystem::path root, std::filesystem::path path) {
    co_await make_root(std::move(root));
    co_await posix_delete(std::move(path));
}

// A null address, a pointer that gets no classification and any kind other than Device all give
// false, which sends the read through host memory.
bool is_device_destination(std::uint64_t dst) {
    if (dst == 0) return false;
    auto kind = transport::cuda::classify_pointer(dst);
    return kind && kind->first == transport::cuda::CudaMemoryType::Device;
}

Task<std::uint64_t> gds_read_into_device(std::filesystem::path root, std::filesystem::path path, std::uint64_t dst,
                                         std::uint64_t capacity) {
    if (!is_device_destination(dst)) {
        auto bytes = co_await gds_read(std::move(root), std::move(path));
        co_return co_await copy_file_bytes_to_device(std::move(bytes), dst, capacity);
    }
    // The permit is awaited before the job is queued, so waiting for one does not occupy a
    // blocking thread. The shared pointer lets the closure be copied without copying the permit.
    auto permit = std::make_shared<runtime::Permit>(co_await acquire_read_io_permit());
    auto job = [permit, path = std::move(path), dst, capacity] {
        // Moving the permit into a local gives it back when the job returns or throws, not when
        // the last copy of the closure is destroyed.
        runtime::Permit held = std::move(*permit);
        return gds_read_file(path, dst, capacity);
    };
    // Joined: the job writes into the caller's device memory.
    co_return co_await runtime::spawn_blocking_joined(std::move(job));
}

}  // namespace

std::string GdsSharedFsBackend::fmt() const {
    return fmt::format("GdsSharedFsBackend {{ root_dir: {} }}", debug_quote(root_dir_.string()));
}

// The operations hand the root to free coroutines by value, so a running read never reads
// through `this`.
Task<std::vector<std::uint8_t>> GdsSharedFsBackend::read(std::filesystem::path path) const {
    return gds_read(root_dir_, std::move(path));
}

Task<std::uint64_t> GdsSharedFsBackend::read_into(std::filesystem::path path, std::uint8_t* dst,
                                                  std::uint64_t dst_len) const {
    return gds_read_into(root_dir_, std::move(path), dst, dst_len);
}

Task<void> GdsSharedFsBackend::delete_file(std::filesystem::path path) const {
    return gds_delete(root_dir_, std::move(path));
}

Task<std::uint64_t> GdsSharedFsBackend::read_into_device(std::filesystem::path path, std::uint64_t dst,
                                                         std::uint64_t dst_len) const {
    return gds_read_into_device(root_dir_, std::move(path), dst, dst_len);
}

// Runs on the calling thread, unlike make_root. A root that cannot be created is reported before
// cuFile is touched.
std::shared_ptr<SharedFsBackend> new_gds_backend(const std::filesystem::path& root_dir) {
    create_dir_all(root_dir);
    cufile::ensure_driver_open();
    return std::make_shared<GdsSharedFsBackend>(root_dir);
}

}  // namespace kestrum::storage::backend
