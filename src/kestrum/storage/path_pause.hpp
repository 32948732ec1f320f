#pragma once
// A test seam that blocking file code passes with a path: a test sets a function that runs
// there (to pause the thread, or to change the file under it); without one it costs an atomic
// load. Set and run from any thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrum::storage {

class PathPause {
public:
    using Pause = std::function<void(const std::filesystem::path&)>;

    // An empty function removes the pause.
    void set(Pause pause) {
        std::lock_guard lock(mu_);
        pause_ = pause ? std::make_shared<const Pause>(std::move(pause)) : nullptr;
        set_.store(pause_ != nullptr, std::memory_order_release);
    }

    // Runs the pause, if one is set, outside the seam's lock.
    void pass(const std::filesystem::path& path) const {
        if (!set_.load(std::memory_order_acquire)) return;
        std::shared_ptr<const Pause> pause;
        {
            std::lock_guard lock(mu_);
            pause = pause_;
        }
        if (pause) (*pause)(path);
    }

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mu_;
    std::shared_ptr<const Pause> pause_;
};

}  // namespace kestrum::storage
