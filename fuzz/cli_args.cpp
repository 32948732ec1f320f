// The daemon's command line: the input is split at NUL bytes into the arguments after the
// program name. Whatever is typed, the parse ends in options or in a clean exit (the help with
// status 0, or an error text with status 2); it never throws.

#include <string>
#include <variant>
#include <vector>

#include "daemon/cli.hpp"
#include "fuzz_input.hpp"

using namespace kestrum::daemon;
using kestrum::fuzz::expect;

namespace {
// More arguments than any real command line; keeps a single run short.
constexpr std::size_t kMaxArgs = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"kestrum-daemon"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(std::move(current));
            current.clear();
            if (args.size() > kMaxArgs) return 0;
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(std::move(current));

    const auto parsed = parse_args(args);
    if (const auto* done = std::get_if<CommandLineExit>(&parsed)) {
        if (done->status == 0) {
            expect(!done->out.empty() && done->err.empty(), "help goes to standard output");
        } else {
            expect(done->status == 2 && done->out.empty(), "a bad command line exits with status 2");
            expect(done->err.starts_with("error: "), "a bad command line says what is wrong");
        }
    }
    return 0;
}
