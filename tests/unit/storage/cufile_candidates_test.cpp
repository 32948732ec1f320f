// Which files the cuFile loader tries, in which order, for a given environment.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/storage/cufile.hpp"

namespace kestrum::storage::cufile {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup reads the given map instead of the process environment, so a case gives the same
// result on every machine. A missing name yields nullopt, while a name set to "" is passed on as
// an empty string, which lets the table check that both count as unset.
std::vector<std::string> candidates_for(const Env& env) {
    return cufile_candidates([&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// The order matters, because the lists are compared element by element: .so.0, then .so.1, then
// the unversioned name.
std::vector<std::string> names_in(const std::string& dir) {
    return {dir + "/libcufile.so.0", dir + "/libcufile.so.1", dir + "/libcufile.so"};
}

// Goes folder by folder, with all three names in each: for "/h" the nine paths start at
// /h/targets/x86_64-linux/lib/libcufile.so.0 and end at /h/lib/libcufile.so.
std::vector<std::string> under_root(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& dir : {root + "/targets/x86_64-linux/lib", root + "/lib64", root + "/lib"}) {
        auto names = names_in(dir);
        out.insert(out.end(), names.begin(), names.end());
    }
    return out;
}

// Repeats are kept, so an expected list has to be written with its duplicates already left out.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::string> kBare = {"libcufile.so.0", "libcufile.so.1", "libcufile.so"};

TEST(CuFileCandidates, DefaultListIsTheNinePathsUnderUsrLocalCudaThenTheBareNames) {
    auto list = candidates_for({});
    EXPECT_EQ(list, concat({under_root("/usr/local/cuda"), kBare}));
    // Nine paths plus three bare names. The literal count also catches a name missing from both
    // the tested list and the helpers above.
    EXPECT_EQ(list.size(), 12u);
}

TEST(CuFileCandidates, SettingsComeFirstInTheirOrderWithoutRepeats) {
    struct Case {
        const char* name;
        Env env;
        std::vector<std::string> expected;
    };
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so this folder must add no candidates.
    const std::string invalid_utf8 = "/opt/\xff\xfe";
    // A repeated path keeps its first position and is dropped later on. With lib dir /h/lib64 and
    // CUDA home /h the list has 3 + 3 + 3 + 9 + 3 = 21 entries instead of 24, and the lib64 names
    // move ahead of the targets folder.
    const std::vector<Case> cases = {
        {"lib path first, unchanged", {{"KESTRUM_CUFILE_LIB_PATH", "fake/libcufile.so"}},
         concat({{"fake/libcufile.so"}, under_root("/usr/local/cuda"), kBare})},
        {"lib dir before cuda home",
         {{"KESTRUM_CUFILE_LIB_DIR", "/d"}, {"CUDA_HOME", "/h"}},
         concat({names_in("/d"), under_root("/h"), under_root("/usr/local/cuda"), kBare})},
        {"lib dir equal to a cuda home folder adds each name once",
         {{"KESTRUM_CUFILE_LIB_DIR", "/h/lib64"}, {"CUDA_HOME", "/h"}},
         concat({names_in("/h/lib64"), names_in("/h/targets/x86_64-linux/lib"), names_in("/h/lib"),
                 under_root("/usr/local/cuda"), kBare})},
        {"cuda home wins over cuda path", {{"CUDA_HOME", "/h"}, {"CUDA_PATH", "/p"}},
         concat({under_root("/h"), under_root("/usr/local/cuda"), kBare})},
        {"cuda path when cuda home is unset", {{"CUDA_PATH", "/p"}},
         concat({under_root("/p"), under_root("/usr/local/cuda"), kBare})},
        {"cuda home equal to the default root adds nothing new", {{"CUDA_HOME", "/usr/local/cuda"}},
         concat({under_root("/usr/local/cuda"), kBare})},
        {"lib path equal to a bare name stays first", {{"KESTRUM_CUFILE_LIB_PATH", "libcufile.so"}},
         concat({{"libcufile.so"}, under_root("/usr/local/cuda"), {"libcufile.so.0", "libcufile.so.1"}})},
        {"invalid UTF-8 and empty values count as unset",
         {{"KESTRUM_CUFILE_LIB_PATH", ""}, {"KESTRUM_CUFILE_LIB_DIR", invalid_utf8}, {"CUDA_HOME", ""},
          {"CUDA_PATH", "/p"}},
         concat({under_root("/p"), under_root("/usr/local/cuda"), kBare})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidates_for(c.env), c.expected) << c.name;
    }
}

TEST(CuFileCandidates, StatusTextNamesTheCudaStatusOnlyWhenThereIsOne) {
    // The second number is the CUDA status; 0 means there is none, so the text ends after the
    // cufile status.
    EXPECT_EQ(status_text("cuFileBufRegister", {5011, 0}), "cuFileBufRegister failed: cufile status 5011");
    EXPECT_EQ(status_text("cuFileDriverOpen", {5030, 100}),
              "cuFileDriverOpen failed: cufile status 5030, cuda status 100");
}

}  // namespace
}  // namespace kestrum::storage::cufile
