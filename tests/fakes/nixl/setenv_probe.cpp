// A preloaded library for start-order tests: it wraps setenv and, when NIXL_PLUGIN_DIR is set,
// appends "NIXL_PLUGIN_DIR threads=N" to the file named by KESTRUM_TEST_SETENV_PROBE, where N is
// the number of threads the process has at that moment (the entries of /proc/self/task). A
// front end that prepares the NIXL runtime before it starts its threads records threads=1.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int thread_count() {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) {
    using Setenv = int (*)(const char*, const char*, int);
    static const auto real = reinterpret_cast<Setenv>(::dlsym(RTLD_NEXT, "setenv"));
    if (name && std::strcmp(name, "NIXL_PLUGIN_DIR") == 0) {
        if (const char* path = std::getenv("KESTRUM_TEST_SETENV_PROBE")) {
            if (FILE* out = std::fopen(path, "a")) {
                std::fprintf(out, "NIXL_PLUGIN_DIR threads=%d\n", thread_count());
                std::fclose(out);
            }
        }
    }
    return real(name, value, overwrite);
}
