#include "bench/env.hpp"

namespace kestrum::bench {

Env::Env(std::size_t runtime_threads) : runtime_threads_(runtime_threads) {}

Env::~Env() {
    // The runtime goes first: its tasks may still hold connections to Redis or files in the dir.
    if (runtime_) runtime_->shutdown();
    runtime_.reset();
    redis_.reset();
    disk_dir_.reset();
}

runtime::Runtime& Env::runtime() {
    if (!runtime_) runtime_ = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{runtime_threads_, "kestrum-bench", {}});
    return *runtime_;
}

testing::RedisServer& Env::redis() {
    if (!redis_) redis_ = std::make_unique<testing::RedisServer>();
    return *redis_;
}

const std::filesystem::path& Env::disk_dir() {
    if (!disk_dir_) disk_dir_ = std::make_unique<testing::TempDir>(true);
    return disk_dir_->path();
}

}  // namespace kestrum::bench
