// Finding the NIXL runtime: the search over temporary directory trees (NixlSearch, with the
// environment given as a map), and the search on the process environment with its logs and the
// NIXL_PLUGIN_DIR export (NixlProcessEnv, one ctest process per case; see CMakeLists.txt).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/nixl/discovery.hpp"

namespace kestrum::transport::nixl {
namespace {

namespace fs = std::filesystem;

// Builds throwaway directory trees, runs the runtime search on them and compares the library and
// plugin paths it reports. The table test feeds the search in three steps: touch_file lays out a
// case's files, with_root puts the real tree path into its settings, and lookup_in wraps those
// settings as the lookup function that the search calls in place of the process environment. The
// last test reads the real environment instead, where two KESTRUM_TEST variables tell it which
// outcome and which paths to expect.
void touch_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the search looks for it.
    std::ofstream(p).put('x');
}

// A layout relative to the tree root: files to create, the environment (values may name the
// root as "{root}"), and the expected paths relative to the root (empty: nothing found).
struct SearchCase {
    std::string name;
    std::vector<std::string> files;
    std::map<std::string, std::string> env;
    // An empty lib_path marks a case where nothing may be found; plugin_dir is then not compared.
    std::string lib_path;
    std::string plugin_dir;
};

std::string with_root(std::string text, const std::string& root) {
    // One setting can name the root twice: "{root}/b::{root}/a" with root /t becomes "/t/b::/t/a"
    // after two rounds. The scan restarts at the front each time, so the root itself must not
    // contain the placeholder.
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
        text.replace(at, 6, root);
    }
    return text;
}

EnvLookup lookup_in(std::map<std::string, std::string> env) {
    // The lambda owns the map, so the lookup stays usable after the caller's map is gone. A name
    // set to "" comes back as an empty string and an absent one as nullopt; the test of the empty
    // library-dir setting depends on that difference.
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(NixlSearch, FindsTheFirstCandidateInSearchOrder) {
    const std::vector<SearchCase> cases = {
        {"plugins subdirectory preferred over the plugin beside the library",
         {"lib/libnixl_capi.so", "lib/libplugin_UCX.so", "lib/plugins/libplugin_UCX.so"},
         {{"KESTRUM_NIXL_LIB_DIR", "{root}/lib"}},
         "{root}/lib/libnixl_capi.so",
         "{root}/lib/plugins"},
        {"plugin beside the library",
         {"lib/libnixl_capi.so", "lib/libplugin_UCX.so"},
         {{"KESTRUM_NIXL_LIB_DIR", "{root}/lib"}},
         "{root}/lib/libnixl_capi.so",
         "{root}/lib"},
        {"library without any plugin is no match",
         {"lib/libnixl_capi.so"},
         {{"KESTRUM_NIXL_LIB_DIR", "{root}/lib"}},
         "",
         ""},
        {"plugin-dir setting with the library in its parent",
         {"opt/libnixl_capi.so", "opt/ucx/libplugin_UCX.so"},
         {{"KESTRUM_NIXL_PLUGIN_DIR", "{root}/opt/ucx"}},
         "{root}/opt/libnixl_capi.so",
         "{root}/opt/ucx"},
        {"plugin-dir setting holding the library itself wins over its parent",
         {"opt/libnixl_capi.so", "opt/ucx/libnixl_capi.so", "opt/ucx/libplugin_UCX.so"},
         {{"KESTRUM_NIXL_PLUGIN_DIR", "{root}/opt/ucx"}},
         "{root}/opt/ucx/libnixl_capi.so",
         "{root}/opt/ucx"},
        {"plugin-dir setting without the plugin is skipped",
         {"opt/libnixl_capi.so", "opt/ucx/other.so"},
         {{"KESTRUM_NIXL_PLUGIN_DIR", "{root}/opt/ucx"}},
         "",
         ""},
        {"library-dir setting before the plugin-dir setting",
         {"a/libnixl_capi.so", "a/libplugin_UCX.so", "b/libnixl_capi.so", "b/ucx/libplugin_UCX.so"},
         {{"KESTRUM_NIXL_LIB_DIR", "{root}/a"}, {"KESTRUM_NIXL_PLUGIN_DIR", "{root}/b/ucx"}},
         "{root}/a/libnixl_capi.so",
         "{root}/a"},
        {"empty loader-path entries are skipped",
         {"ld/libnixl_capi.so", "ld/libplugin_UCX.so"},
         {{"LD_LIBRARY_PATH", "::{root}/ld"}},
         "{root}/ld/libnixl_capi.so",
         "{root}/ld"},
        {"a library-dir setting that does not match falls through to the loader path",
         {"ld/libnixl_capi.so", "ld/libplugin_UCX.so"},
         {{"KESTRUM_NIXL_LIB_DIR", "{root}/nothing"}, {"LD_LIBRARY_PATH", "{root}/ld"}},
         "{root}/ld/libnixl_capi.so",
         "{root}/ld"},
        {"python path entries are visited in sorted order",
         {"b/nixl.libs/nixl/libnixl_capi.so", "b/nixl.libs/nixl/libplugin_UCX.so",
          "a/nixl.libs/nixl/libnixl_capi.so", "a/nixl.libs/nixl/libplugin_UCX.so"},
         {{"PYTHONPATH", "{root}/b::{root}/a"}},
         "{root}/a/nixl.libs/nixl/libnixl_capi.so",
         "{root}/a/nixl.libs/nixl"},
        {"wheel sub-folders in their order within one site directory",
         {"s/nixl_cu12.libs/nixl/libnixl_capi.so", "s/nixl_cu12.libs/nixl/libplugin_UCX.so",
          "s/.nixl.mesonpy.libs/libnixl_capi.so", "s/.nixl.mesonpy.libs/plugins/libplugin_UCX.so"},
         {{"PYTHONPATH", "{root}/s"}},
         "{root}/s/.nixl.mesonpy.libs/libnixl_capi.so",
         "{root}/s/.nixl.mesonpy.libs/plugins"},
        {"conda prefix site-packages",
         {"env/lib/python3.11/site-packages/.nixl_cu13.mesonpy.libs/libnixl_capi.so",
          "env/lib/python3.11/site-packages/.nixl_cu13.mesonpy.libs/libplugin_UCX.so"},
         {{"CONDA_PREFIX", "{root}/env"}},
         "{root}/env/lib/python3.11/site-packages/.nixl_cu13.mesonpy.libs/libnixl_capi.so",
         "{root}/env/lib/python3.11/site-packages/.nixl_cu13.mesonpy.libs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new tree, so files left by one case cannot satisfy the next.
        testing::TempDir tree;
        const std::string root = tree.str();
        for (const auto& f : c.files) touch_file(tree.path() / f);
        std::map<std::string, std::string> env;
        for (const auto& [k, v] : c.env) env[k] = with_root(v, root);
        auto found = search_nixl_runtime(lookup_in(env));
        if (c.lib_path.empty()) {
            // The streamed operand is evaluated only when the expectation fails, which is when
            // found holds a value, so the dereference is valid.
            EXPECT_FALSE(found.has_value()) << found->lib_path;
        } else {
            // Must be fatal, because the next two checks dereference found. It also ends the test,
            // so later table rows do not run after a miss.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->lib_path, with_root(c.lib_path, root));
            EXPECT_EQ(found->plugin_dir, with_root(c.plugin_dir, root));
        }
    }
}

TEST(NixlSearch, EmptyLibraryDirSettingProbesTheWorkingDirectory) {
    testing::TempDir tree;
    touch_file(tree.path() / "libnixl_capi.so");
    touch_file(tree.path() / "plugins" / "libplugin_UCX.so");
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, so a fatal failure cannot leave the process inside the temporary tree.
    const auto before = fs::current_path();
    fs::current_path(tree.path());
    auto found = search_nixl_runtime(lookup_in({{"KESTRUM_NIXL_LIB_DIR", ""}}));
    fs::current_path(before);
    ASSERT_TRUE(found.has_value());
    // With an empty directory setting the paths come back relative, without a leading slash or the
    // tree's path.
    EXPECT_EQ(found->lib_path, "libnixl_capi.so");
    EXPECT_EQ(found->plugin_dir, "plugins");
}

TEST(NixlSearch, SiteDirectoriesAreDeduplicatedAndSortedBytewise) {
    auto dirs = python_site_dirs(lookup_in({{"CONDA_PREFIX", "/envs/x"}, {"VIRTUAL_ENV", "/envs/x"},
                                            {"PYTHONPATH", "/usr/lib/python3.12/dist-packages:/zz"}}));
    EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
    // Comparing neighbours is enough to find duplicates because the list is sorted. Without
    // merging, the two settings would add 4 + 4 directories and PYTHONPATH 2, giving 22 entries
    // with the 12 fixed ones, not 17.
    EXPECT_EQ(std::adjacent_find(dirs.begin(), dirs.end()), dirs.end());
    // 4 prefix directories (both settings name one prefix), 12 fixed ones (one also in
    // PYTHONPATH) and "/zz".
    EXPECT_EQ(dirs.size(), 4u + 12u + 1u);
    // Gives the position of a path; a path that is missing gets dirs.size(), so a missing
    // left-hand path fails the comparisons below.
    auto at = [&](const std::string& d) { return std::find(dirs.begin(), dirs.end(), d) - dirs.begin(); };
    // Bytewise order decides at the first differing character: "/usr/li" sorts before "/usr/lo"
    // whatever Python version follows.
    EXPECT_LT(at("/usr/lib/python3.10/dist-packages"), at("/usr/local/lib/python3.13/dist-packages"));
    EXPECT_LT(at("/envs/x/lib/python3.10/site-packages"), at("/envs/x/lib/python3.13/site-packages"));
}

// ---- the process environment (one case per process) ----

std::string env_text(const char* name) {
    // getenv returns null for an unset name. The marker keeps "unset" apart from "set to empty" in
    // the comparisons below.
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

TEST(NixlProcessEnv, SearchExportsOrKeepsThePluginDir) {
    const std::string expect = env_text("KESTRUM_TEST_NIXL_EXPECT");
    const std::string runtime = env_text("KESTRUM_TEST_NIXL_RUNTIME");
    // Has to be read before the first prepare call, which may set this very variable.
    const std::string preset = env_text("NIXL_PLUGIN_DIR");
    // Must exist before the first prepare call: the detection message comes once per process and
    // would otherwise be missed.
    log::Capture capture;

    auto first = prepare_nixl_runtime();
    auto second = prepare_nixl_runtime();
    EXPECT_EQ(first, second);
    const auto detected = capture.with_message("auto-detected NIXL plugin dir");
    const auto warned = capture.count(
        "could not auto-detect NIXL runtime; set KESTRUM_NIXL_LIB_DIR and/or KESTRUM_NIXL_PLUGIN_DIR, or activate "
        "the conda/python env first");

    if (expect == "exported" || expect == "kept") {
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->lib_path, runtime + "/libnixl_capi.so");
        // The result names the detected directory even in the "kept" case, where the exported
        // variable keeps its earlier value.
        EXPECT_EQ(first->plugin_dir, runtime + "/plugins");
        EXPECT_EQ(warned, 0u);
    } else {
        EXPECT_FALSE(first.has_value());
        EXPECT_TRUE(detected.empty());
    }
    if (expect == "exported") {
        // Once per process, although prepared twice.
        ASSERT_EQ(detected.size(), 1u);
        EXPECT_EQ(*detected[0].field("plugin_dir"), runtime + "/plugins");
        EXPECT_EQ(detected[0].level, log::Level::debug);
        EXPECT_EQ(env_text("NIXL_PLUGIN_DIR"), runtime + "/plugins");
    } else if (expect == "kept") {
        EXPECT_TRUE(detected.empty());
        EXPECT_EQ(env_text("NIXL_PLUGIN_DIR"), preset);
    } else if (expect == "warned") {
        // Two prepare calls that both find nothing still give a single warning.
        EXPECT_EQ(warned, 1u);
        EXPECT_EQ(env_text("NIXL_PLUGIN_DIR"), "<unset>");
    } else {
        // Fatal on an unknown expectation, including "<unset>" when the variable was not passed,
        // so a misconfigured run cannot pass unnoticed.
        ASSERT_EQ(expect, "silent");
        EXPECT_EQ(warned, 0u);
        EXPECT_EQ(env_text("NIXL_PLUGIN_DIR"), preset);
    }
}

}  // namespace
}  // namespace kestrum::transport::nixl
