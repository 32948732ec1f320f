/*
 * Reads and deletes whole object files, with blocking functions that do the I/O and tasks that run
 * them on the blocking pool. A blocking read tries O_DIRECT first when the setting is on and falls
 * back to a buffered read on an Error, unless the file was recycled or has another length than
 * expected. Single-file read tasks wait for a read permit and move it into the job, so the permit
 * follows the file read and not the awaiting coroutine; a batch hands the semaphore to
 * run_file_batch instead. A job that writes into the caller's memory is joined, while jobs that
 * own their buffers are merely spawned.
 */
#include "kestrum/storage/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/bounce_pool.hpp"
#include "kestrum/storage/file_batch.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/object_read.hpp"

namespace kestrum::storage::backend {

namespace {

constexpr std::string_view kTarget = "kestrum::storage::posix";

// Direct opens still to fail, shared by all threads; at zero the opens go through untouched.
std::atomic<std::uint64_t> g_direct_read_faults{0};

// Uses up one fault if there is one left. A compare-and-swap keeps concurrent opens from taking
// the counter below zero: with a count of 1 and two threads, one swaps 1 for 0 and fails its open,
// the other sees 0 and opens normally.
bool take_injected_read_fault() {
    auto n = g_direct_read_faults.load();
    while (n > 0) {
        // A failed exchange loads the current count into n, so the loop condition tests a fresh
        // value each time round.
        if (g_direct_read_faults.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

UniqueFd open_direct_read(const std::filesystem::path& path) {
    try {
        // Thrown inside the try block so that an injected fault gets the same context as a real
        // open failure.
        if (take_injected_read_fault()) throw os_error(EINVAL);
        return open_file(path, O_RDONLY | O_DIRECT);
    } catch (const Error& e) {
        throw e.context(fmt::format("open direct shared-fs read {}", path.string()));
    }
}

// Zero is refused by name, which sends an empty file to the buffered read. A length of 8192 passes
// and 5000 throws; the callers catch that error and fall back.
void check_direct_length(std::uint64_t len) {
    if (len == 0 || !is_direct_aligned(len)) {
        throw make_error("file length {} is not {}-aligned", len, kDirectIoAlign);
    }
}

// The length and the bytes come from one descriptor, so the length checked is that of the file
// being read even if the path is renamed over in between.
std::vector<std::uint8_t> read_file_direct(const std::filesystem::path& path) {
    auto fd = open_direct_read(path);
    const auto opened = file_status(fd.get());
    const auto len = opened.length;
    check_direct_length(len);
    return read_object_file(path, opened, [&] {
        // Taken only after the length check, so a file that cannot be read directly costs no
        // pooled buffer.
        auto bounce = bounce_pool().acquire(len);
        read_exact(fd.get(), bounce.data(), len);
        return bounce.copy_to_vector(len);
    });
}

// Fails with the mismatch error when the file's length is not the expected one.
void check_expected(const std::filesystem::path& path, std::uint64_t len, std::optional<std::uint64_t> expected) {
    if (expected && len != *expected) throw object_length_mismatch(path, len, *expected);
}

// Reads the whole file straight into `dst` without O_DIRECT; the file length.
std::uint64_t read_file_buffered_into(const std::filesystem::path& path, std::uint8_t* dst, std::uint64_t capacity,
                                      std::optional<std::uint64_t> expected) {
    // This path opens the file itself and shares nothing with a direct attempt before it, so it
    // starts again at byte zero.
    auto fd = open_file(path, O_RDONLY);
    const auto opened = file_status(fd.get());
    const auto len = opened.length;
    check_expected(path, len, expected);
    if (len > capacity) throw make_error("shared-fs object is larger than destination buffer ({})", capacity);
    return read_object_file(path, opened, [&] {
        std::uint64_t done = 0;
        // Read to the end of the file, whatever its length turns out to be, but never past the
        // destination: one more byte than fits means the file grew too large for it.
        for (;;) {
            std::uint8_t probe = 0;
            // With a capacity of 4096 and 4096 bytes done, the next read asks for one byte into
            // probe: a result of 0 means the file ends exactly there, a result of 1 means it no
            // longer fits. A capacity of 0 goes to probe at once and leaves dst untouched.
            std::uint8_t* at = done < capacity ? dst + done : &probe;
            std::uint64_t room = done < capacity ? capacity - done : 1;
            ssize_t n = ::read(fd.get(), at, room);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw last_os_error();
            }
            if (n == 0) return done;
            if (at == &probe) throw make_error("shared-fs object is larger than destination buffer ({})", capacity);
            // A short read is no error; the next round goes on from here.
            done += static_cast<std::uint64_t>(n);
        }
    });
}

std::vector<std::uint8_t> read_file_buffered(const std::filesystem::path& path) {
    auto fd = open_file(path, O_RDONLY);
    const auto opened = file_status(fd.get());
    // Only a first size for the vector; the loop decides the real length.
    const auto hint = opened.length;
    return read_object_file(path, opened, [&] {
        std::vector<std::uint8_t> out(hint);
        std::uint64_t done = 0;
        // Read to the end of the file, whatever its length turns out to be.
        for (;;) {
            // A read with no room would return 0 and pass for the end of the file, so there must
            // be space before each call. A 100-byte file fills its vector, which grows to 8292 for
            // the read that finds the end; a 10000-byte one grows to 20000.
            if (done == out.size()) out.resize(out.size() < 8192 ? out.size() + 8192 : out.size() * 2);
            ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw last_os_error();
            }
            if (n == 0) break;
            done += static_cast<std::uint64_t>(n);
        }
        // Cuts off the room that was never filled.
        out.resize(done);
        return out;
    });
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    if (env::KESTRUM_SHARED_FS_DIRECT_IO.get()) {
        try {
            return read_file_direct(path);
        } catch (const ObjectFileRecycled&) {
            throw;
        } catch (const Error& e) {
            // Only an Error leads to the buffered read; an exception of another type leaves this
            // function.
            KESTRUM_LOG_DEBUG(kTarget, "direct shared-fs read failed; falling back to buffered read",
                              log::field("path", path.string()), log::field("err", e));
        }
    }
    return read_file_buffered(path);
}

std::uint64_t read_file_into_buf(const std::filesystem::path& path, std::uint8_t* dst, std::uint64_t capacity,
                                 std::optional<std::uint64_t> expected) {
    if (env::KESTRUM_SHARED_FS_DIRECT_IO.get()) {
        // A length other than the expected one is the read's answer, not a reason to fall back.
        std::optional<Error> mismatch;
        // Inside this block a thrown mismatch would be caught below as an ordinary direct failure
        // and retried, so it is stored and thrown after the block.
        try {
            auto fd = open_direct_read(path);
            const auto opened = file_status(fd.get());
            const auto len = opened.length;
            if (expected && len != *expected) {
                mismatch = object_length_mismatch(path, len, *expected);
            } else {
                check_direct_length(len);
                if (capacity < len) {
                    // Caught below like other direct failures; the buffered read then meets the
                    // same limit on its own descriptor, and its error is the one the caller gets.
                    throw make_error("shared-fs object is larger than destination buffer ({})", capacity);
                }
                return read_object_file(path, opened, [&] {
                    // The file length has been checked by now, so the address is what is left to
                    // decide whether the kernel can write straight to dst.
                    if (is_direct_aligned(reinterpret_cast<std::uint64_t>(dst))) {
                        read_exact(fd.get(), dst, len);
                    } else {
                        // An unaligned destination costs one copy out of a pooled aligned buffer.
                        auto bounce = bounce_pool().acquire(len);
                        read_exact(fd.get(), bounce.data(), len);
                        bounce.copy_out(dst, len);
                    }
                    return len;
                });
            }
        } catch (const ObjectFileRecycled&) {
            throw;
        } catch (const Error& e) {
            KESTRUM_LOG_DEBUG(kTarget, "direct shared-fs read-into failed; falling back to buffered read",
                              log::field("path", path.string()), log::field("err", e));
        }
        if (mismatch) throw *mismatch;
    }
    // A failed direct read may have left bytes in dst; this read writes over them from the start.
    return read_file_buffered_into(path, dst, capacity, expected);
}

std::string PosixSharedFsBackend::fmt() const {
    return fmt::format("PosixSharedFsBackend {{ root_dir: {} }}", debug_quote(root_dir_.string()));
}

Task<std::vector<std::uint8_t>> posix_read(std::filesystem::path path) {
    // Held through a pointer because the job's captures are const in its body, and the permit has
    // to be moved out of them.
    auto permit = std::make_shared<runtime::Permit>(co_await acquire_read_io_permit());
    auto job = [permit, path = std::move(path)] {
        // The permit is given back as soon as the file read ends, even if nobody awaits it.
        runtime::Permit held = std::move(*permit);
        return read_file(path);
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

// Replaces whatever is left of an earlier count; zero ends the injection.
void inject_direct_read_failures(std::uint64_t count) { g_direct_read_faults.store(count); }

namespace {

// Before any buffer is taken for a read: a record that names a huge size never makes this
// process allocate it. A file that cannot be looked at is left to the read.
void check_length_before_read(const std::filesystem::path& path, std::uint64_t expected) {
    // Looks at the path and not at an open descriptor, so the file may still be replaced before
    // the read. It saves a buffer but does not stand in for the length check made on the file that
    // is read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) != expected) {
        throw object_length_mismatch(path, static_cast<std::uint64_t>(st.st_size), expected);
    }
}

}  // namespace

Task<std::vector<std::uint8_t>> posix_read_expecting(std::filesystem::path path, std::uint64_t expected) {
    auto permit = std::make_shared<runtime::Permit>(co_await acquire_read_io_permit());
    auto job = [permit, path = std::move(path), expected] {
        runtime::Permit held = std::move(*permit);
        check_length_before_read(path, expected);
        // Aligned, so a direct read goes straight into it; then one copy out, as read_file makes.
        auto staged = bounce_pool().acquire(expected);
        // Passing expected as the capacity too means a file that grows after the checks fails the
        // buffered read instead of running past the staged bytes.
        auto n = read_file_into_buf(path, staged.data(), expected, expected);
        return staged.copy_to_vector(n);
    };
    // The job owns its buffers, so it may outlive a cancelled call.
    co_return co_await runtime::spawn_blocking(std::move(job));
}

ObjectFileBytes read_batch_file(const ObjectFileRead& file, bool pinned) {
    check_length_before_read(file.path, file.expected_len);
    if (pinned) {
        // Does not wait for a slot: the caller's thread is blocking and the pooled buffer below
        // serves as well. The slot moves on with the buffer request; when no buffer comes back,
        // control falls through to the pooled path.
        if (auto slot = transport::pinned_pool::pinned_slot_semaphore(false)->try_acquire(1)) {
            if (auto buf = transport::pinned_pool::acquire_pinned_buf_holding(std::move(*slot), file.expected_len)) {
                auto n = read_file_into_buf(file.path, buf->data(), buf->capacity(), file.expected_len);
                // The capacity may be larger than the file, so the length is set for file_bytes to
                // show only what was read.
                buf->set_len(n);
                return std::move(*buf);
            }
        }
    }
    // Aligned, so a direct read goes straight into it.
    auto staged = bounce_pool().acquire(file.expected_len);
    auto n = read_file_into_buf(file.path, staged.data(), file.expected_len, file.expected_len);
    return StagedFileBytes{std::move(staged), static_cast<std::size_t>(n)};
}

// The span is a view into the buffer and is good only while the variant still holds it. A pinned
// buffer without memory gives an empty span.
std::span<const std::uint8_t> file_bytes(const ObjectFileBytes& bytes) {
    if (const auto* staged = std::get_if<StagedFileBytes>(&bytes)) return {staged->buffer.data(), staged->len};
    const auto& pinned = std::get<PinnedPoolBuf>(bytes);
    if (pinned.data() == nullptr) return {};
    return pinned.bytes();
}

Task<std::vector<Result<ObjectFileBytes>>> posix_read_batch(std::vector<ObjectFileRead> files, bool pinned) {
    std::uint64_t bytes = 0;
    // The sum stops at UINT64_MAX instead of wrapping: a total of UINT64_MAX - 10 plus a file of
    // 20 would otherwise come out as 9 and make a huge batch look tiny.
    for (const auto& f : files) bytes = bytes > UINT64_MAX - f.expected_len ? UINT64_MAX : bytes + f.expected_len;
    // Const and shared, so that copies of item refer to one list and jobs on several threads can
    // read it without a lock.
    auto shared = std::make_shared<const std::vector<ObjectFileRead>>(std::move(files));
    std::function<ObjectFileBytes(std::size_t)> item = [shared, pinned](std::size_t i) {
        return read_batch_file((*shared)[i], pinned);
    };
    co_return co_await run_file_batch<ObjectFileBytes>(&read_io_semaphore(), shared->size(), bytes, std::move(item));
}

// Takes no read permit, so a delete need not wait for reads to give theirs back. The job owns its
// path and needs nothing from the caller.
Task<void> posix_delete(std::filesystem::path path) {
    auto job = [path = std::move(path)] {
        int err = remove_file(path);
        if (err != 0 && err != ENOENT) throw os_error(err);
    };
    co_await runtime::spawn_blocking(std::move(job));
}

Task<std::vector<std::uint8_t>> PosixSharedFsBackend::read(std::filesystem::path path) const {
    co_return co_await posix_read(std::move(path));
}

namespace {

// The memory at dst must stay in place until this task has ended; dst_len is its capacity, not the
// length to read.
Task<std::uint64_t> posix_read_into(std::filesystem::path path, std::uint8_t* dst, std::uint64_t dst_len,
                                    std::optional<std::uint64_t> expected) {
    auto permit = std::make_shared<runtime::Permit>(co_await acquire_read_io_permit());
    auto job = [permit, path = std::move(path), dst, dst_len, expected] {
        runtime::Permit held = std::move(*permit);
        return read_file_into_buf(path, dst, dst_len, expected);
    };
    // Joined: the job writes into the caller's memory.
    co_return co_await runtime::spawn_blocking_joined(std::move(job));
}

}  // namespace

Task<std::uint64_t> PosixSharedFsBackend::read_into(std::filesystem::path path, std::uint8_t* dst,
                                                     std::uint64_t dst_len) const {
    return posix_read_into(std::move(path), dst, dst_len, std::nullopt);
}

Task<std::uint64_t> PosixSharedFsBackend::read_into_expecting(std::filesystem::path path, std::uint8_t* dst,
                                                              std::uint64_t dst_len, std::uint64_t expected_len) const {
    return posix_read_into(std::move(path), dst, dst_len, expected_len);
}

Task<PinnedPoolBuf> PosixSharedFsBackend::read_owned_pinned(std::filesystem::path path, PinnedPoolBuf buf) const {
    // Carries the permit and the buffer together, for the same reason as in posix_read: the job
    // moves both out of a const capture.
    struct Held {
        runtime::Permit permit;
        PinnedPoolBuf buf;
    };
    auto permit = co_await acquire_read_io_permit();
    auto held = std::make_shared<Held>(Held{std::move(permit), std::move(buf)});
    auto job = [held, path = std::move(path)] {
        // Declared before the buffer, so on a failure the buffer is let go first and the permit
        // after it.
        runtime::Permit permit = std::move(held->permit);
        // On failure the buffer goes back to its pool here, inside the job.
        PinnedPoolBuf buf = std::move(held->buf);
        auto n = read_file_into_buf(path, buf.data(), buf.capacity(), std::nullopt);
        buf.set_len(n);
        return buf;
    };
    // The job owns the buffer (back to its pool on failure), so it may outlive a cancelled call.
    co_return co_await runtime::spawn_blocking(std::move(job));
}

Task<void> PosixSharedFsBackend::delete_file(std::filesystem::path path) const {
    co_await posix_delete(std::move(path));
}

}  // namespace kestrum::storage::backend
