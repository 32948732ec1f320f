/*
 * Turns the command line into an Args, or into a CommandLineExit with a status and the text to
 * print. The kOptions table drives registration, help and defaults, and an entry's position
 * selects its case in convert, so the two must change together. prepare_args first rewrites the
 * arguments for CLI11, which then collects the values; repeated options, the missing required one
 * and bad values are checked after that. These failures travel as CLI11 exceptions to the handlers
 * in parse_args, and Args::parse does the printing and exiting.
 */
#include "daemon/cli.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::daemon {

namespace {

constexpr std::string_view kProgram = "kestrum-daemon";
constexpr std::string_view kUsage = "Usage: kestrum-daemon [OPTIONS] --client-id <CLIENT_ID>\n";

// How an option's text becomes its field.
enum class Kind { Text, Size, Backend, Float, U32, Flag };

struct OptionDef {
    const char* name;
    const char* value_name;
    // Only Flag is told apart in this file; for the other kinds, convert picks the conversion by
    // the option's index.
    Kind kind;
    const char* default_text;  // nullptr: the option is required
    const char* help;
};

// Declared, listed in the help and converted in this order; the order of Args' fields.
constexpr std::array<OptionDef, 17> kOptions{{
    {"--client-id", "CLIENT_ID", Kind::Text, nullptr, ""},
    {"--hostname", "HOSTNAME", Kind::Text, "", "Defaults to the system hostname (`gethostname`); informational only"},
    {"--redis", "REDIS", Kind::Text, "redis://127.0.0.1:6379",
     // One scheme a line (the parser indents each line of a help text under the first).
     "Single Redis endpoint, scheme picks the mode:\n"
     "  redis://host:port[/db]                                   (direct)\n"
     "  rediss://host:port                                       (TLS)\n"
     "  redis+sentinel://[:password@]h1:p1,h2:p2/<service-name>  (Sentinel)\n"
     "add ?sentinel_password=... when Sentinel nodes require AUTH.\n"
     "Without --redis, the URL is taken from the environment variable KESTRUM_REDIS_URL when it is set and not "
     "empty: that keeps a password off the command line, which every local user can read"},
    {"--cluster", "CLUSTER", Kind::Text, "default", ""},
    {"--uds-path", "UDS_PATH", Kind::Text, "/tmp/kestrum.sock",
     "UDS path the daemon listens on (empty string disables UDS)"},
    {"--listen-tcp", "LISTEN_TCP", Kind::Text, "",
     "Optional TCP listen address for the SDK gRPC endpoint, e.g. `0.0.0.0:50050`. Empty disables TCP. Can be "
     "combined with `--uds-path`"},
    {"--capacity", "CAPACITY", Kind::Size, "64MB", ""},
    {"--block-size-bytes", "BLOCK_SIZE_BYTES", Kind::Size, "0",
     "Optional fixed per-key object size in bytes. Payloads smaller than this are zero-padded on put; larger "
     "payloads are rejected"},
    {"--transport", "TRANSPORT", Kind::Text, "tcp", "inmemory | tcp | nixl"},
    {"--data-plane-addr", "DATA_PLANE_ADDR", Kind::Text, "0.0.0.0:0",
     "Data-plane bind address. `0.0.0.0:0` (the default) listens on every interface and publishes this node's "
     "local IP plus the kernel-assigned port for peers to dial"},
    {"--cache-node-rpc-addr", "CACHE_NODE_RPC_ADDR", Kind::Text, "",
     "Optional remote-DRAM control RPC bind address. Non-empty enables cache-node mode so originators can spill "
     "objects into this node's DRAM"},
    {"--enable-remote-dram", "ENABLE_REMOTE_DRAM", Kind::Flag, "false",
     "Include discovered cache-nodes in the originator placement order after local DRAM. Cache-nodes are "
     "discovered from Redis heartbeat metadata"},
    {"--shared-fs-root", "SHARED_FS_ROOT", Kind::Text, "", "Optional shared filesystem root used as the cold tier"},
    {"--shared-fs-backend", "SHARED_FS_BACKEND", Kind::Backend, "posix",
     "SharedFs backend: posix | gds. GDS currently keeps CPU paths on POSIX and exposes explicit device I/O hooks "
     "for cuFile integration"},
    {"--hot-cache-fraction", "HOT_CACHE_FRACTION", Kind::Float, "0.2",
     "Fraction of local capacity that may be used for read-through SharedFs cache-only replicas"},
    {"--hot-cache-min-shared-fs-reads", "HOT_CACHE_MIN_SHARED_FS_READS", Kind::U32, "2",
     "Number of SharedFs reads of the same object before admitting it into the local read-through hot cache"},
    {"--metrics-addr", "METRICS_ADDR", Kind::Text, "127.0.0.1:9101",
     "Prometheus metrics HTTP listen address. Empty disables metrics export"},
}};

// Index of "--redis" in kOptions, counted from zero. An entry inserted before it must move this
// number too, or the environment's URL would land in another field.
constexpr std::size_t kRedisOption = 2;

// Below the options in --help: what the daemon logs and how to ask for more.
constexpr std::string_view kHelpFooter =
    "Logging: the daemon writes only errors (to standard output) unless the environment variable "
    "SPDLOG_LEVEL says otherwise: SPDLOG_LEVEL=warn adds warnings, SPDLOG_LEVEL=info start-up, stop and "
    "per-call lines too. Filters by module go after it, comma-separated, e.g. "
    "SPDLOG_LEVEL=info,kestrum::client::get=warn.";

// The parser's own layout, with a usage line that names the required option.
class Formatter final : public CLI::Formatter {
public:
    // Both arguments are ignored, so the help shows the same usage line that failure_text prints
    // under an error.
    std::string make_usage(const CLI::App*, std::string) const override { return std::string(kUsage); }
};

// Names an option in error messages: "--capacity <CAPACITY>" for one with a value, the bare name
// for a flag.
std::string option_display(const OptionDef& def) {
    if (def.kind == Kind::Flag) return def.name;
    return fmt::format("{} <{}>", def.name, def.value_name);
}

// The value may be the very text that failed the UTF-8 check, so it is made printable first. The
// exception is a CLI::ParseError, which parse_args turns into status 2.
[[noreturn]] void invalid_value(const OptionDef& def, std::string_view value, std::string_view why) {
    throw CLI::ValidationError(
        fmt::format("invalid value '{}' for '{}': {}", utf8_lossy(value), option_display(def), why));
}

// A decimal float: an optional sign, digits with an optional fraction and exponent, or "inf",
// "infinity" and "nan" in any case. No blanks. Values beyond the range round to infinity or 0.
std::optional<double> parse_float(std::string_view text) {
    std::string_view body = text;
    // std::from_chars takes a leading minus but no plus, so the plus is removed here. The second
    // test is needed because "+-1" would otherwise be read as -1.
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        if (!body.empty() && body.front() == '-') return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // The whole text must be consumed, so "0.2x" is refused. This comes before the range check, so
    // "1e999x" is refused as well instead of becoming infinity.
    if (body.empty() || end != body.data() + body.size()) return std::nullopt;
    // std::from_chars leaves the value untouched when it is out of range, so strtod supplies the
    // rounded result: "1e999" gives infinity. It needs a terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range) return std::strtod(std::string(body).c_str(), nullptr);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// A decimal unsigned 32-bit integer with an optional leading '+'; the error text on failure.
std::variant<std::uint32_t, std::string> parse_u32(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Tests the text as given, not the stripped digits, so that an empty text and a lone "+" get
    // different messages.
    if (text.empty()) return std::string("cannot parse integer from empty string");
    if (digits.empty()) return std::string("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit value never exceeds 42949672959 and cannot wrap
        // however long the input is. "4294967295" passes; "4294967296" is refused at its last
        // digit.
        if (value > 0xffffffffULL) return std::string("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

// Prepares the arguments for the parser. Flags take no value: "--enable-remote-dram=x" is refused
// here (the parser itself would take "=true" and "=false" as a value for the flag). A value
// joined by '=' may be empty ("--uds-path="): it is handed over as a separate empty argument,
// which the parser takes as the value.
std::vector<std::string> prepare_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        out.push_back(a);
        // The first argument is the program name and is copied without being examined.
        if (i == 0) continue;
        if (a == "--") {
            // Everything after "--" is copied as it stands, so text there that looks like an
            // option is neither rewritten nor refused.
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (a.rfind("--", 0) != 0) continue;
        auto eq = a.find('=');
        // Without an '=', eq is npos and the name is the whole argument. Only an exact match with
        // the table counts; other names, such as "--help", are left to the parser.
        std::string_view name = std::string_view(a).substr(0, eq);
        const OptionDef* def = nullptr;
        for (const auto& s : kOptions) {
            if (name == s.name) def = &s;
        }
        if (!def) continue;
        if (def->kind == Kind::Flag) {
            if (eq != std::string::npos) {
                throw CLI::ArgumentMismatch(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                        utf8_lossy(a.substr(eq + 1)), def->name));
            }
        } else if (eq == std::string::npos) {
            // Copying the value and stepping past it keeps the loop from examining it as an
            // option: in "--hostname --uds-path=" the second word stays as typed.
            if (i + 1 < args.size()) out.push_back(args[++i]);  // this option's value
        } else if (eq + 1 == a.size()) {
            // "--uds-path=" becomes the two arguments "--uds-path" and "".
            out.back() = def->name;
            out.emplace_back();
        }
    }
    return out;
}

// Converts one option's text (given or default) into its field.
void convert(Args& out, std::size_t index, const std::string& text, bool flag) {
    const OptionDef& def = kOptions[index];
    if (!is_valid_utf8(text)) invalid_value(def, text, "invalid UTF-8 was detected in the value");
    // Shared by the two size options. invalid_value does not return, so the std::get below is
    // reached only with a parsed number.
    auto size = [&] {
        auto parsed = model::parse_size_bytes(text);
        if (auto* err = std::get_if<std::string>(&parsed)) invalid_value(def, text, *err);
        return std::get<std::uint64_t>(parsed);
    };
    // The case numbers are positions in kOptions. Reordering the table without renumbering them
    // would put values in the wrong fields.
    switch (index) {
        case 0: out.client_id = text; break;
        case 1: out.hostname = text; break;
        case 2: out.redis = text; break;
        case 3: out.cluster = text; break;
        case 4: out.uds_path = text; break;
        case 5: out.listen_tcp = text; break;
        case 6: out.capacity = size(); break;
        case 7: out.block_size_bytes = size(); break;
        case 8: out.transport = text; break;
        case 9: out.data_plane_addr = text; break;
        case 10: out.cache_node_rpc_addr = text; break;
        // The flag's text is not used; what counts is whether the option appeared on the command
        // line.
        case 11: out.enable_remote_dram = flag; break;
        case 12: out.shared_fs_root = text; break;
        case 13:
            try {
                out.shared_fs_backend = storage::SharedFsBackendKind::from_str(text);
            } catch (const Error& e) {
                // The Error is turned into a CLI11 exception because parse_args has handlers only
                // for those.
                invalid_value(def, text, e.message());
            }
            break;
        case 14: {
            auto value = parse_float(text);
            if (!value) invalid_value(def, text, "invalid float literal");
            out.hot_cache_fraction = *value;
            break;
        }
        case 15: {
            auto value = parse_u32(text);
            if (auto* err = std::get_if<std::string>(&value)) invalid_value(def, text, *err);
            out.hot_cache_min_shared_fs_reads = std::get<std::uint32_t>(value);
            break;
        }
        case 16: out.metrics_addr = text; break;
        default: break;
    }
}

// The refusal of an option given more than once: the option and every value given, in order
// (a flag has none to show).
CLI::ArgumentMismatch given_more_than_once(const OptionDef& def, const std::vector<std::string>& values) {
    if (def.kind == Kind::Flag) {
        return CLI::ArgumentMismatch(fmt::format("the argument '{}' cannot be used multiple times", def.name));
    }
    std::string shown;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The last value is joined with " and ", the earlier ones with commas: 'a', 'b' and 'c'.
        if (i > 0) shown += i + 1 == values.size() ? " and " : ", ";
        shown += fmt::format("'{}'", utf8_lossy(values[i]));
    }
    const auto times = values.size() == 2 ? std::string("twice") : fmt::format("{} times", values.size());
    return CLI::ArgumentMismatch(
        fmt::format("the argument '{}' was given {}: {}; give it once", option_display(def), times, shown));
}

std::string failure_text(const CLI::Error& e) {
    // The usage text ends in a newline of its own, so the one after it leaves a blank line before
    // the closing hint.
    return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(), kUsage);
}

}  // namespace

std::variant<Args, CommandLineExit> parse_args(const std::vector<std::string>& args) {
    // getenv gives null for an unset variable, which the other overload treats like an empty one.
    return parse_args(args, std::getenv(kRedisUrlVariable));
}

// Takes the environment's URL as a parameter, null when there is none, so the result depends on
// the arguments alone.
std::variant<Args, CommandLineExit> parse_args(const std::vector<std::string>& args, const char* redis_from_env) {
    CLI::App app{"", std::string(kProgram)};
    app.formatter(std::make_shared<Formatter>());
    app.footer(std::string(kHelpFooter));

    // Runs parallel to kOptions: the same index gives an option's definition here and its parser
    // object.
    std::array<CLI::Option*, kOptions.size()> options{};
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        const OptionDef& def = kOptions[i];
        std::string shown = def.default_text ? fmt::format("[default: {}]", def.default_text) : "";
        if (def.kind == Kind::Flag) {
            options[i] = app.add_flag(def.name, def.help);
            options[i]->option_text(shown);
        } else {
            options[i] = app.add_option(def.name, def.help);
            options[i]->option_text(fmt::format("<{}> {}", def.value_name, def.default_text ? shown : "REQUIRED"));
        }
        // Every value is kept, so that an option given more than once is reported below with
        // the values given (the parser's own report names neither).
        options[i]->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }

    try {
        std::vector<std::string> prepared = prepare_args(args);
        std::vector<const char*> argv;
        // These pointers refer into the strings of prepared, which must stay alive and unchanged
        // until the parse is done.
        for (const auto& a : prepared) argv.push_back(a.c_str());
        app.parse(static_cast<int>(argv.size()), argv.data());
        for (std::size_t i = 0; i < kOptions.size(); ++i) {
            if (options[i]->count() > 1) throw given_more_than_once(kOptions[i], options[i]->results());
        }
        // Index 0 is "--client-id", the one entry without a default. The parser is not told that
        // it is required; the check is made here, after the one for repeated options.
        if (options[0]->count() == 0) {
            throw CLI::RequiredError(fmt::format("the following required arguments were not provided: {}",
                                                 option_display(kOptions[0])));
        }
        Args out;
        for (std::size_t i = 0; i < kOptions.size(); ++i) {
            // The value as typed, else the default text: both pass through the same conversion.
            const auto& given = options[i]->results();
            // Repeated options were refused above, so at most one value is present and front() is
            // the one typed.
            std::string text = given.empty() ? std::string(kOptions[i].default_text ? kOptions[i].default_text : "")
                                             : given.front();
            // A typed value wins over the environment, and the environment over the default. An
            // empty "--redis=" still counts as typed, so the variable is not consulted then.
            if (i == kRedisOption && given.empty() && redis_from_env != nullptr && *redis_from_env != '\0') {
                text = redis_from_env;
            }
            convert(out, i, text, options[i]->count() > 0);
        }
        return out;
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler has to stand before that one;
        // otherwise "--help" would end with status 2.
        return CommandLineExit{0, app.help(), ""};
    } catch (const CLI::CallForAllHelp&) {
        return CommandLineExit{0, app.help(), ""};
    } catch (const CLI::ParseError& e) {
        return CommandLineExit{2, "", failure_text(e)};
    }
}

Args Args::parse(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // An empty argv gets a program name, since the first argument is taken as that name and never
    // as an option.
    if (args.empty()) args.emplace_back(kProgram);
    auto parsed = parse_args(args);
    if (auto* done = std::get_if<CommandLineExit>(&parsed)) {
        // Help fills only out and an error fills only err, so both can be written without asking
        // which case it is.
        std::cout << done->out << std::flush;
        std::cerr << done->err << std::flush;
        std::exit(done->status);
    }
    return std::get<Args>(std::move(parsed));
}

}  // namespace kestrum::daemon
