#pragma once
// Test-side handle on the fake cuFile library (tests/fakes/cufile/fake_cufile.cpp). It opens
// the file KESTRUM_CUFILE_LIB_PATH names, the same file the code under test loads first, so
// the dynamic loader hands back the very instance the code drives: knobs set here are the ones
// it sees, and the call log is the one it writes.

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::testing {

class FakeCuFile {
public:
    static FakeCuFile& get() {
        static FakeCuFile instance;
        return instance;
    }

    long long knob(const char* name) const { return get_(name); }
    void set(const char* name, long long value) const { set_(name, value); }
    // The calls since the last clear, one line each.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(log_());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Just the entry names of log().
    std::vector<std::string> calls() const {
        std::vector<std::string> names;
        for (const auto& line : log()) names.push_back(line.substr(0, line.find(' ')));
        return names;
    }
    void clear_log() const { clear_(); }
    long long registered_buffers() const { return buffers_(); }

private:
    FakeCuFile() {
        const char* path = std::getenv("KESTRUM_CUFILE_LIB_PATH");
        if (!path) throw std::runtime_error("KESTRUM_CUFILE_LIB_PATH is not set");
        handle_ = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("fake cuFile not found: ") + dlerror());
        take(get_, "fake_cufile_get");
        take(set_, "fake_cufile_set");
        take(log_, "fake_cufile_log");
        take(clear_, "fake_cufile_clear_log");
        take(buffers_, "fake_cufile_registered_buffers");
    }

    template <class Fn>
    void take(Fn& slot, const char* symbol) {
        slot = reinterpret_cast<Fn>(dlsym(handle_, symbol));
        if (!slot) throw std::runtime_error(std::string("not the fake cuFile: no ") + symbol);
    }

    void* handle_ = nullptr;
    long long (*get_)(const char*) = nullptr;
    void (*set_)(const char*, long long) = nullptr;
    const char* (*log_)() = nullptr;
    void (*clear_)() = nullptr;
    long long (*buffers_)() = nullptr;
};

}  // namespace kestrum::testing
