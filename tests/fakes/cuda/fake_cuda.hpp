#pragma once
// Test-side handle on the fake CUDA runtime (tests/fakes/cuda/fake_cudart.cpp). The fake is
// found the way the code under test finds a runtime: dlopen("libcudart.so") through
// LD_LIBRARY_PATH, which yields the very library the loader opened, so the knobs and counters
// seen here are the ones the code under test drives.
//
// Scenario directories (set by CMake, see tests/fakes/CMakeLists.txt):
//   KESTRUM_FAKE_CUDA_RUNTIME_DIR         the fake runtime (libcudart.so)
//   KESTRUM_FAKE_CUDA_DRIVER_DIR          the fake driver with cuMemcpyBatchAsync (libcuda.so.1)
//   KESTRUM_FAKE_CUDA_BROKEN_RUNTIME_DIR  runtime stand-ins that all fail to load
//   KESTRUM_FAKE_CUDA_BROKEN_DRIVER_DIR   driver stand-ins that all fail to give the entry

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::testing {

class FakeCuda {
public:
    // Opens the fake runtime; throws when the library found is not the fake.
    static FakeCuda& get() {
        static FakeCuda instance;
        return instance;
    }

    long long knob(const char* name) const { return get_(name); }
    void set(const char* name, long long value) const { set_(name, value); }
    void set_pci_bus_id(const char* text) const { set_pci_(text); }
    long long calls(const char* symbol) const { return calls_(symbol); }
    void reset_calls() const { reset_calls_(); }

    // Simulated device memory: the address is inaccessible to the host; backing() reads it.
    std::uint64_t device_alloc(std::size_t len, int device) const {
        return reinterpret_cast<std::uint64_t>(device_alloc_(len, device));
    }
    std::uint64_t managed_alloc(std::size_t len, int device) const {
        return reinterpret_cast<std::uint64_t>(managed_alloc_(len, device));
    }
    int device_free(std::uint64_t address) const { return device_free_(reinterpret_cast<void*>(address)); }
    unsigned char* backing(std::uint64_t address) const {
        return static_cast<unsigned char*>(backing_(reinterpret_cast<const void*>(address)));
    }

    int thread_device() const { return thread_device_(); }
    long long contexts(int device) const { return contexts_(device); }
    int stream_device(void* stream) const { return stream_device_(stream); }
    unsigned stream_flags(void* stream) const { return stream_flags_(stream); }
    long long stream_pending(void* stream) const { return stream_pending_(stream); }
    void run_stream(void* stream) const { run_stream_(stream); }
    void run_all_streams() const { run_all_streams_(); }
    long long pending_total() const { return pending_total_(); }
    long long sync_waiters() const { return sync_waiters_(); }
    long long live_events() const { return live_events_(); }
    long long live_host_allocs() const { return live_host_allocs_(); }
    void* event_stream(void* event) const { return event_stream_(event); }
    unsigned event_flags(void* event) const { return event_flags_(event); }

private:
    FakeCuda() {
        handle_ = dlopen("libcudart.so", RTLD_LAZY | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("fake CUDA runtime not found: ") + dlerror());
        take(get_, "fake_cuda_get");
        take(set_, "fake_cuda_set");
        take(set_pci_, "fake_cuda_set_pci_bus_id");
        take(calls_, "fake_cuda_calls");
        take(reset_calls_, "fake_cuda_reset_calls");
        take(device_alloc_, "fake_cuda_device_alloc");
        take(managed_alloc_, "fake_cuda_managed_alloc");
        take(device_free_, "fake_cuda_device_free");
        take(backing_, "fake_cuda_backing");
        take(thread_device_, "fake_cuda_thread_device");
        take(contexts_, "fake_cuda_contexts");
        take(stream_device_, "fake_cuda_stream_device");
        take(stream_flags_, "fake_cuda_stream_flags");
        take(stream_pending_, "fake_cuda_stream_pending");
        take(run_stream_, "fake_cuda_run_stream");
        take(run_all_streams_, "fake_cuda_run_all_streams");
        take(pending_total_, "fake_cuda_pending_total");
        take(sync_waiters_, "fake_cuda_sync_waiters");
        take(live_events_, "fake_cuda_live_events");
        take(live_host_allocs_, "fake_cuda_live_host_allocs");
        take(event_stream_, "fake_cuda_event_stream");
        take(event_flags_, "fake_cuda_event_flags");
    }

    template <class Fn>
    void take(Fn& slot, const char* symbol) {
        slot = reinterpret_cast<Fn>(dlsym(handle_, symbol));
        if (!slot) throw std::runtime_error(std::string("libcudart.so is not the fake runtime: no ") + symbol);
    }

    void* handle_ = nullptr;
    long long (*get_)(const char*) = nullptr;
    void (*set_)(const char*, long long) = nullptr;
    void (*set_pci_)(const char*) = nullptr;
    long long (*calls_)(const char*) = nullptr;
    void (*reset_calls_)() = nullptr;
    void* (*device_alloc_)(std::size_t, int) = nullptr;
    void* (*managed_alloc_)(std::size_t, int) = nullptr;
    int (*device_free_)(void*) = nullptr;
    void* (*backing_)(const void*) = nullptr;
    int (*thread_device_)() = nullptr;
    long long (*contexts_)(int) = nullptr;
    int (*stream_device_)(void*) = nullptr;
    unsigned (*stream_flags_)(void*) = nullptr;
    long long (*stream_pending_)(void*) = nullptr;
    void (*run_stream_)(void*) = nullptr;
    void (*run_all_streams_)() = nullptr;
    long long (*pending_total_)() = nullptr;
    long long (*sync_waiters_)() = nullptr;
    long long (*live_events_)() = nullptr;
    long long (*live_host_allocs_)() = nullptr;
    void* (*event_stream_)(void*) = nullptr;
    unsigned (*event_flags_)(void*) = nullptr;
};

// A simulated device buffer, freed when destroyed.
class FakeDeviceBuffer {
public:
    FakeDeviceBuffer(std::size_t len, int device) : len_(len), address_(FakeCuda::get().device_alloc(len, device)) {}
    ~FakeDeviceBuffer() { FakeCuda::get().device_free(address_); }
    FakeDeviceBuffer(const FakeDeviceBuffer&) = delete;
    FakeDeviceBuffer& operator=(const FakeDeviceBuffer&) = delete;
    std::uint64_t at(std::size_t offset = 0) const { return address_ + offset; }
    // The bytes as the device holds them now.
    std::vector<std::uint8_t> contents() const {
        const unsigned char* p = FakeCuda::get().backing(address_);
        return std::vector<std::uint8_t>(p, p + len_);
    }
    void fill(const std::vector<std::uint8_t>& bytes) const {
        std::memcpy(FakeCuda::get().backing(address_), bytes.data(), bytes.size());
    }

private:
    std::size_t len_;
    std::uint64_t address_;
};

}  // namespace kestrum::testing
