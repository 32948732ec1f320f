/*
 * Gives tests typed access to the controls of the fake library already loaded in the process. The
 * first get() binds every control symbol to a function pointer, and later calls forward through
 * those pointers to state the library itself holds. A transport must therefore have loaded the
 * library before the first get(). If binding throws, the static stays uninitialised and the next
 * get() tries again.
 */
#pragma once
// Test-side handle on the fake NIXL C API (tests/fakes/nixl/fake_nixl_capi.cpp). It opens the
// library the way the code under test binds it, by the name "libnixl_capi.so", after the
// transport's preload: the knobs and counters seen here are the ones the code under test drives.

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrum::testing {

// One descriptor of the last transfer request.
struct FakeNixlDesc {
    std::uint64_t addr = 0;
    std::uint64_t len = 0;
    std::uint64_t dev = 0;
    friend bool operator==(const FakeNixlDesc&, const FakeNixlDesc&) = default;
};

class FakeNixl {
public:
    static FakeNixl& get() {
        static FakeNixl instance;
        return instance;
    }

    long long knob(const char* name) const { return get_(name); }
    // The value replaces one taken from the environment. Since reset_calls() restarts the
    // per-function counts, setting "post_xfer_req_FAIL_AT" to 2 right after a reset fails the
    // second post from there.
    void set(const char* name, long long value) const { set_(name, value); }
    long long calls(const char* fn) const { return calls_(fn); }
    // Also zeroes the RELEASED_IN_PROGRESS counter, but leaves knobs as they are.
    void reset_calls() const { reset_calls_(); }
    // A null agent counts the registrations of all live agents.
    long long registrations(const char* agent = nullptr) const { return registrations_(agent); }
    long long registrations(const std::string& agent) const { return registrations_(agent.c_str()); }
    long long live_agents() const { return live_agents_(); }
    long long live_requests() const { return live_requests_(); }
    long long running_requests() const { return running_requests_(); }
    int last_direction() const { return last_direction_(); }
    // Copied into a string because the library's pointer is good only until the next request is
    // created.
    std::string last_agent() const { return last_agent_(); }
    int last_type(int side) const { return last_type_(side); }
    long long last_desc_count() const { return last_desc_count_(); }
    // Side 0 is the local list, any other value the remote one; index starts at 0, and one past
    // the end throws.
    FakeNixlDesc last_desc(int side, long long index) const {
        FakeNixlDesc d;
        if (last_desc_(side, index, &d.addr, &d.len, &d.dev) != 0) throw std::out_of_range("no such descriptor");
        return d;
    }

private:
    FakeNixl() {
        // RTLD_NOLOAD yields a handle only if the library is already resident, so a test cannot
        // load a separate copy by accident.
        handle_ = dlopen("libnixl_capi.so", RTLD_LAZY | RTLD_NOLOAD);
        if (!handle_) throw std::runtime_error("the fake NIXL C API is not loaded (build a transport first)");
        take(get_, "fake_nixl_get");
        take(set_, "fake_nixl_set");
        take(calls_, "fake_nixl_calls");
        take(reset_calls_, "fake_nixl_reset_calls");
        take(registrations_, "fake_nixl_registrations");
        take(live_agents_, "fake_nixl_live_agents");
        take(live_requests_, "fake_nixl_live_requests");
        take(running_requests_, "fake_nixl_running_requests");
        take(last_direction_, "fake_nixl_last_direction");
        take(last_type_, "fake_nixl_last_type");
        take(last_agent_, "fake_nixl_last_agent");
        take(last_desc_count_, "fake_nixl_last_desc_count");
        take(last_desc_, "fake_nixl_last_desc");
    }

    template <class Fn>
    void take(Fn& slot, const char* symbol) {
        // The cast takes its type from the slot, and dlsym checks only the name, so each pointer's
        // declaration must match the exported signature.
        slot = reinterpret_cast<Fn>(dlsym(handle_, symbol));
        if (!slot) throw std::runtime_error(std::string("libnixl_capi.so is not the fake: no ") + symbol);
    }

    void* handle_ = nullptr;
    long long (*get_)(const char*) = nullptr;
    void (*set_)(const char*, long long) = nullptr;
    long long (*calls_)(const char*) = nullptr;
    void (*reset_calls_)() = nullptr;
    long long (*registrations_)(const char*) = nullptr;
    long long (*live_agents_)() = nullptr;
    long long (*live_requests_)() = nullptr;
    long long (*running_requests_)() = nullptr;
    int (*last_direction_)() = nullptr;
    int (*last_type_)(int) = nullptr;
    const char* (*last_agent_)() = nullptr;
    long long (*last_desc_count_)() = nullptr;
    int (*last_desc_)(int, long long, std::uint64_t*, std::uint64_t*, std::uint64_t*) = nullptr;
};

}  // namespace kestrum::testing
