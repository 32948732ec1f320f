/*
 * Splits a batch of files into a bounded number of jobs with consecutive, nearly equal shares.
 */
#include "kestrum/storage/file_batch.hpp"

#include <algorithm>

namespace kestrum::storage {

std::size_t file_batch_wanted_jobs(std::size_t files, std::uint64_t bytes) {
    const auto by_bytes = std::max<std::uint64_t>(1, (bytes / kFileBatchJobBytes) + (bytes % kFileBatchJobBytes != 0));
    std::uint64_t jobs = std::min<std::uint64_t>(files, by_bytes);
    jobs = std::min<std::uint64_t>(jobs, runtime::blocking_pool_threads());
    return static_cast<std::size_t>(std::max<std::uint64_t>(jobs, 1));
}

std::pair<std::size_t, std::size_t> file_batch_share(std::size_t files, std::size_t jobs, std::size_t job) {
    const auto base = files / jobs;
    const auto extra = files % jobs;
    // The first `extra` jobs take one file more: 10 files over 4 jobs give [0,3), [3,6), [6,8) and
    // [8,10).
    const auto begin = job * base + std::min(job, extra);
    return {begin, begin + base + (job < extra ? 1 : 0)};
}

}  // namespace kestrum::storage
