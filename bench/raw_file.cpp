/*
 * Moves whole files between a file system and caller memory with direct I/O, looping because one
 * pread or write may transfer only part of what was asked.
 */
#include "bench/raw_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrum::bench {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("raw file: " + what + ": " + std::strerror(errno));
}

}  // namespace

std::uint64_t raw_read(const std::string& path, std::uint8_t* dst, std::uint64_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) fail("open " + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("fstat");
    auto len = static_cast<std::uint64_t>(st.st_size);
    // Checked before the first pread, so dst is not overrun; errno says nothing about this case,
    // hence no call to fail.
    if (len > cap) throw std::runtime_error("raw file: larger than the destination");
    std::uint64_t done = 0;
    while (done < len) {
        auto n = ::pread(fd, dst + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("pread");
        done += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return len;
}

// O_DIRECT commonly requires the buffer address and the length to be multiples of a block size.
// Nothing here aligns or pads them, so that is up to the caller.
void raw_write(const std::filesystem::path& final_path, const std::uint8_t* src, std::uint64_t len) {
    // Sits beside the target because rename cannot cross file systems; a reader of final_path sees
    // the old file or the complete new one.
    auto temp = final_path.string() + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + temp);
    std::uint64_t done = 0;
    while (done < len) {
        auto n = ::write(fd, src + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        done += static_cast<std::uint64_t>(n);
    }
    if (::close(fd) != 0) fail("close");
    if (std::rename(temp.c_str(), final_path.c_str()) != 0) fail("rename");
}

}  // namespace kestrum::bench
