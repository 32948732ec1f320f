// kestrum-reliability-node: one process, one KestrumClient, one bounded put/get load. The fault
// scenarios (tests/reliability) start several of these next to their own Redis servers, kill and
// restart them, and judge what each one reports.
//
// The node starts its client (normal or cache-node mode, TCP data plane on the given loopback
// address, optional shared-filesystem root), prints {"event":"ready",...}, runs its load until
// its operation count or its time runs out (or SIGUSR1, or SIGTERM), then optionally checks every
// acknowledged write of a writer's log, prints {"event":"done",...} with its figures, lingers
// (keeps serving) when asked until SIGTERM or the end of its standard input, and stops its
// client. Every line of the node's own is one JSON object starting with {"event":; once a
// second it prints a "tick" with its counters so far.
//
// Every payload is a function of its key and a generation (payload.hpp): a read that returns
// any other byte counts as a wrong byte. Acknowledged puts are appended to --acked-log as
// "<key> <generation> <object id> <version>" lines (one write(2) per batch), so a log survives
// a SIGKILL of its writer.

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <iterator>
#include <vector>

#include "kestrum/client/builder.hpp"
#include "kestrum/client/client.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/cache_node/slot_ledger.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "node_reads.hpp"
#include "payload.hpp"

namespace kestrum::reliability {
namespace {

using tier::PressureAction;
using tier::TierClass;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_end_load{false};
void on_signal(int) { g_stop = true; }
void on_end_load(int) { g_end_load = true; }

struct Options {
    std::string redis_url;
    std::string cluster = "rel";
    std::string id;
    std::string addr = "127.0.0.1";
    std::uint64_t capacity = 8u << 20;
    bool cache_node = false;
    std::optional<std::string> shared_fs;
    std::vector<TierClass> placement{TierClass::LocalDram};
    std::string put_prefix;          // empty: no puts
    std::uint64_t keys = 64;         // keys under put_prefix
    std::uint64_t key_offset = 0;    // first key index
    bool fresh_keys = false;         // every put takes a new key index (never re-puts a key)
    std::vector<std::pair<std::string, std::uint64_t>> reads;  // prefix, key count
    std::uint64_t size = 16384;
    std::uint64_t batch = 8;
    std::uint64_t ops = 1000;        // puts + gets
    double seconds = 10;
    std::uint64_t ttl_ms = 600000;
    std::uint64_t generation_base = 0;  // generations start above this
    std::optional<std::string> acked_log;
    std::vector<std::string> read_logs;    // writers' acked logs whose keys the gets pick from
    std::vector<std::string> verify_logs;  // writers' acked logs to check after the load
    double linger = 0;                   // seconds to keep serving after the load (until SIGTERM/EOF)
    double pause_ms = 0;                 // between batches
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "kestrum-reliability-node: " << why << "\n";
    std::exit(2);
}

std::vector<TierClass> parse_tiers(const std::string& text) {
    std::vector<TierClass> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == "local") out.push_back(TierClass::LocalDram);
        else if (item == "remote") out.push_back(TierClass::RemoteDram);
        else if (item == "shared-fs") out.push_back(TierClass::SharedFs);
        else usage("unknown tier " + item);
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--redis") o.redis_url = value();
        else if (a == "--cluster") o.cluster = value();
        else if (a == "--id") o.id = value();
        else if (a == "--addr") o.addr = value();
        else if (a == "--capacity") o.capacity = std::stoull(value());
        else if (a == "--cache-node") o.cache_node = true;
        else if (a == "--shared-fs") o.shared_fs = value();
        else if (a == "--place") o.placement = parse_tiers(value());
        else if (a == "--put-prefix") o.put_prefix = value();
        else if (a == "--keys") o.keys = std::stoull(value());
        else if (a == "--key-offset") o.key_offset = std::stoull(value());
        else if (a == "--fresh-keys") o.fresh_keys = true;
        else if (a == "--read") {
            const auto v = value();
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) usage("--read wants PREFIX:COUNT");
            o.reads.emplace_back(v.substr(0, colon), std::stoull(v.substr(colon + 1)));
        } else if (a == "--size") o.size = std::stoull(value());
        else if (a == "--batch") o.batch = std::stoull(value());
        else if (a == "--ops") o.ops = std::stoull(value());
        else if (a == "--seconds") o.seconds = std::stod(value());
        else if (a == "--ttl-ms") o.ttl_ms = std::stoull(value());
        else if (a == "--generation-base") o.generation_base = std::stoull(value());
        else if (a == "--acked-log") o.acked_log = value();
        else if (a == "--read-log") o.read_logs.push_back(value());
        else if (a == "--verify-log") o.verify_logs.push_back(value());
        else if (a == "--linger") o.linger = std::stod(value());
        else if (a == "--pause-ms") o.pause_ms = std::stod(value());
        else usage("unknown argument " + a);
    }
    if (o.redis_url.empty() || o.id.empty()) usage("--redis and --id are required");
    if (o.size < kPayloadHeader) usage("--size must be at least 32");
    if (o.batch == 0) usage("--batch must be > 0");
    return o;
}

// The placement the scenario asks for: a fixed order, eviction under local pressure, every
// local candidate admitted (so a full arena turns over quickly).
class FixedPolicy final : public tier::PlacementPolicy {
public:
    explicit FixedPolicy(std::vector<TierClass> placement) : placement_(std::move(placement)) {}

    std::string debug() const override { return "FixedPolicy"; }
    std::span<const TierClass> placement_order() const override { return placement_; }
    std::span<const PressureAction> pressure_response() const override { return pressure_; }
    std::span<const TierClass> admission_bypass_order() const override { return bypass_; }
    bool admit_new_write(const tier::WriteCandidate&) const override { return true; }
    void record_admission_bypass(std::string_view) const override {}
    void record_local_dram_eviction(std::string_view) const override {}
    std::size_t local_admission_scan_limit() const override { return 16; }
    void record_local_access(std::string_view) const override {}
    bool admit_local_candidate(std::string_view, std::uint64_t, std::string_view, std::uint64_t) const override {
        return true;
    }
    tier::ReplicaAdmission admit_replica_from(TierClass) const override { return {}; }
    std::uint64_t replica_budget_bytes() const override { return 0; }
    void on_block_size_known(std::uint64_t) const override {}
    void on_block_size_classes_known(std::span<const std::uint64_t>) const override {}

private:
    std::vector<TierClass> placement_;
    std::vector<PressureAction> pressure_{PressureAction::Evict};
    std::vector<TierClass> bypass_{};
};

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Errors by kind, with a few sample texts per kind for the report.
struct ErrorTally {
    std::map<std::string, std::uint64_t> by_kind;
    std::map<std::string, std::uint64_t> samples;  // message shape -> count

    static std::string kind_of(const Error& e) {
        if (e.is_cache_miss()) return "miss";
        if (e.is_timeout()) return "timeout";
        if (e.is_outcome_unknown()) return "outcome_unknown";
        if (e.is_closed()) return "closed";
        if (e.is_cancelled()) return "cancelled";
        return "other";
    }
    void add(const Error& e) { add(kind_of(e), e.message()); }
    // Messages are kept with their digit runs replaced by "N", so each distinct failure is one
    // entry whatever object, port or id it names (at most 32 entries).
    void add(const std::string& kind, const std::string& message) {
        ++by_kind[kind];
        std::string shape;
        for (char c : message) {
            if (c >= '0' && c <= '9') {
                if (shape.empty() || shape.back() != 'N') shape += 'N';
            } else {
                shape += c;
            }
        }
        auto it = samples.find(shape);
        if (it != samples.end()) ++it->second;
        else if (samples.size() < 32) samples.emplace(shape, 1);
    }
    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (const auto& [k, v] : by_kind) n += v;
        return n;
    }
    std::string json() const { return "{\"by_kind\":" + counts_json(by_kind) + ",\"samples\":" + counts_json(samples) + "}"; }

    static std::string counts_json(const std::map<std::string, std::uint64_t>& counts) {
        std::string out = "{";
        for (const auto& [k, v] : counts) out += (out.size() > 1 ? "," : "") + json_string(k.substr(0, 240)) + ":" + std::to_string(v);
        return out + "}";
    }
};

// The longest stretch without a success, measured from the first failure after a success.
struct OutageClock {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> failing_since;
    double longest_ms = 0;

    void success() {
        if (failing_since) {
            longest_ms = std::max(longest_ms,
                                  std::chrono::duration<double, std::milli>(clock::now() - *failing_since).count());
            failing_since.reset();
        }
    }
    void failure() {
        if (!failing_since) failing_since = clock::now();
    }
    double open_ms() const {
        return failing_since ? std::chrono::duration<double, std::milli>(clock::now() - *failing_since).count() : 0;
    }
};

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// What a run of reads found: payloads of the key asked for, misses, wrong bytes, other errors.
struct ReadTally {
    std::uint64_t reads = 0, hits = 0, misses = 0, wrong = 0;
    ErrorTally errors;

    // Counts one read; the payload's generation when it was a hit.
    std::optional<std::uint64_t> judge(const ReadOutcome& r, const std::string& key) {
        ++reads;
        if (r.error) {
            if (r.error->is_cache_miss()) ++misses;
            else errors.add(*r.error);
            return std::nullopt;
        }
        auto generation = check_payload(r.bytes, key);
        if (generation) ++hits;
        else ++wrong;
        return generation;
    }
};

struct Figures {
    std::uint64_t puts = 0, put_ok = 0;
    ErrorTally put_errors;
    OutageClock put_outage;
    ReadTally gets;
    std::uint64_t min_object_id = UINT64_MAX, max_object_id = 0;
    std::uint64_t last_put_ok_at_ms = 0, last_put_error_at_ms = 0;  // wall clock
    // Checking the writers' logs after the load.
    ReadTally verified;
    std::uint64_t verify_older = 0;  // hits on an older generation than the log's last
    double load_seconds = 0;
};

class AckedLog {
public:
    explicit AckedLog(const std::optional<std::string>& path) {
        if (path) fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (path && fd_ < 0) usage("cannot open " + *path);
    }
    ~AckedLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    void add(const std::string& key, std::uint64_t generation, const model::PutAck& ack) {
        pending_ += key + " " + std::to_string(generation) + " " + std::to_string(ack.object_id) + " " +
                    std::to_string(ack.version) + "\n";
    }
    // One write per batch: a SIGKILL loses at most the batch in flight.
    void flush() {
        if (fd_ < 0 || pending_.empty()) return;
        const char* p = pending_.data();
        std::size_t left = pending_.size();
        while (left > 0) {
            const auto n = ::write(fd_, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        pending_.clear();
    }

private:
    int fd_ = -1;
    std::string pending_;
};

struct LoggedWrite {
    std::string key;
    std::uint64_t generation = 0;
};

// The last acknowledged generation per key of a writer's log (a torn last line is skipped).
std::vector<LoggedWrite> read_acked_log(const std::string& path) {
    std::ifstream in(path);
    std::unordered_map<std::string, std::size_t> index;
    std::vector<LoggedWrite> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        LoggedWrite w;
        std::uint64_t object_id = 0, version = 0;
        if (!(fields >> w.key >> w.generation >> object_id >> version)) continue;
        auto [it, fresh] = index.emplace(w.key, out.size());
        if (fresh) out.push_back(w);
        else out[it->second].generation = std::max(out[it->second].generation, w.generation);
    }
    return out;
}

std::string peers_json(const client::KestrumClient& c) {
    std::string out = "[";
    bool first = true;
    for (const auto& peer : c.tiers().remote_dram_peers()) {
        out += (first ? "" : ",") + json_string(peer->peer_id());
        first = false;
    }
    return out + "]";
}

// What the node holds and knows now: its remote-DRAM peers, its arena's used bytes and, for a
// cache node, the hosted slots of its ledger (used minus hosted is what pending reservations hold).
std::string node_state_json(runtime::Runtime& rt, const client::ClientPtr& client) {
    std::string out = ",\"peers\":" + peers_json(*client) + ",\"arena_used\":" +
                      std::to_string(client->local_dram()->used_now()) + ",\"reserves_reaped\":" +
                      std::to_string(client->metrics()->remote_dram_reserve_reaped_total.get());
    if (client->cache_node_rpc_addr()) {
        const auto ledger = rt.block_on(tier::cache_node::RemoteSlotLedger::stats(client->remote_slot_ledger()));
        out += ",\"hosted_slots\":" + std::to_string(ledger.slots) + ",\"hosted_bytes\":" + std::to_string(ledger.bytes);
    }
    return out;
}

std::string counters_json(const Figures& f) {
    return ",\"at_ms\":" + std::to_string(wall_ms()) + ",\"puts\":" + std::to_string(f.puts) +
           ",\"put_ok\":" + std::to_string(f.put_ok) + ",\"put_errors\":" + f.put_errors.json() +
           ",\"last_put_ok_at_ms\":" + std::to_string(f.last_put_ok_at_ms) +
           ",\"last_put_error_at_ms\":" + std::to_string(f.last_put_error_at_ms) +
           ",\"gets\":" + std::to_string(f.gets.reads) + ",\"hits\":" + std::to_string(f.gets.hits) +
           ",\"misses\":" + std::to_string(f.gets.misses) + ",\"wrong_bytes\":" + std::to_string(f.gets.wrong) +
           ",\"get_errors\":" + f.gets.errors.json();
}

// Prints a "tick" line with the counters and the node's state about once a second.
class Ticker {
public:
    Ticker(std::string id, runtime::Runtime& rt, client::ClientPtr client)
        : id_(std::move(id)), rt_(rt), client_(std::move(client)) {}
    void maybe(const Figures& f) {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::seconds(1);
        std::cout << "{\"event\":\"tick\",\"id\":" << json_string(id_) << counters_json(f)
                  << node_state_json(rt_, client_) << "}" << std::endl;
    }

private:
    std::string id_;
    runtime::Runtime& rt_;
    client::ClientPtr client_;
    std::chrono::steady_clock::time_point next_{};
};

// Follows writers' acked logs as they grow: the keys a reader may pick, each once.
class LogFollower {
public:
    explicit LogFollower(std::vector<std::string> paths) {
        for (auto& p : paths) files_.push_back({std::move(p), 0, {}});
    }
    const std::vector<std::string>& keys() {
        for (auto& f : files_) poll(f);
        return keys_;
    }

private:
    struct File {
        std::string path;
        std::streamoff offset;
        std::string partial;
    };
    void poll(File& f) {
        std::ifstream in(f.path, std::ios::binary);
        if (!in) return;
        in.seekg(f.offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        f.offset += static_cast<std::streamoff>(chunk.size());
        f.partial += chunk;
        std::size_t start = 0;
        for (auto nl = f.partial.find('\n'); nl != std::string::npos; nl = f.partial.find('\n', start)) {
            const auto line = f.partial.substr(start, nl - start);
            start = nl + 1;
            const auto key = line.substr(0, line.find(' '));
            if (!key.empty() && seen_.insert(key).second) keys_.push_back(key);
        }
        f.partial.erase(0, start);
    }
    std::vector<File> files_;
    std::vector<std::string> keys_;
    std::unordered_set<std::string> seen_;
};

class Load {
public:
    Load(Options options, client::ClientPtr client)
        : o_(std::move(options)), client_(std::move(client)), followed_(o_.read_logs) {
        generation_ = o_.generation_base;
    }

    Figures run(runtime::Runtime& rt, Ticker& ticker) {
        AckedLog acked(o_.acked_log);
        std::mt19937_64 rng(fnv1a64(o_.id) ^ static_cast<std::uint64_t>(::getpid()));
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(o_.seconds));
        std::uint64_t ops = 0, next_index = 0;
        std::vector<std::uint8_t> scratch(o_.batch * o_.size);
        auto time_left = [&] { return std::chrono::steady_clock::now() < until && !g_stop && !g_end_load; };
        while (ops < o_.ops && time_left()) {
            ticker.maybe(f_);
            if (!o_.put_prefix.empty() && o_.keys > 0) {
                put_batch(rt, acked, next_index, scratch);
                ops += o_.batch;
            }
            if (reads_anything() && ops < o_.ops && time_left()) {
                get_batch(rt, rng);
                ops += o_.batch;
            }
            if (o_.put_prefix.empty() && !reads_anything()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (o_.pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o_.pause_ms));
            }
        }
        f_.load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A failure that never ended is an outage as long as the load lasted past it.
        f_.put_outage.success();
        for (const auto& path : o_.verify_logs) verify(rt, path);
        return f_;
    }

private:
    std::string key_of(std::uint64_t index) const {
        const std::uint64_t i = o_.fresh_keys ? o_.key_offset + index : o_.key_offset + index % o_.keys;
        return o_.put_prefix + "/" + std::to_string(i);
    }

    void put_batch(runtime::Runtime& rt, AckedLog& acked, std::uint64_t& next_index, std::vector<std::uint8_t>& scratch) {
        std::vector<client::PutItem> items;
        std::vector<std::uint64_t> generations;
        for (std::uint64_t b = 0; b < o_.batch; ++b) {
            const auto key = key_of(next_index++);
            const auto generation = ++generation_;
            std::span<std::uint8_t> payload(scratch.data() + b * o_.size, o_.size);
            stamp_payload(payload, key, generation);
            client::PutItem item;
            item.key = key;
            item.regions.push_back({reinterpret_cast<std::uint64_t>(payload.data()), payload.size()});
            item.config = model::PutConfig{o_.ttl_ms, model::Tier::Dram, true};
            items.push_back(std::move(item));
            generations.push_back(generation);
        }
        std::vector<std::string> keys;
        for (const auto& it : items) keys.push_back(it.key);
        std::vector<Result<model::PutAck>> results;
        try {
            results = rt.block_on(client::put_raw_gather_batch(client_, std::move(items)));
        } catch (const Error& e) {
            f_.puts += keys.size();
            for (std::size_t i = 0; i < keys.size(); ++i) f_.put_errors.add(e);
            f_.put_outage.failure();
            f_.last_put_error_at_ms = wall_ms();
            return;
        }
        for (std::size_t i = 0; i < results.size(); ++i) {
            ++f_.puts;
            if (results[i].ok()) {
                ++f_.put_ok;
                f_.put_outage.success();
                f_.last_put_ok_at_ms = wall_ms();
                const auto& ack = *results[i];
                f_.min_object_id = std::min(f_.min_object_id, ack.object_id);
                f_.max_object_id = std::max(f_.max_object_id, ack.object_id);
                acked.add(keys[i], generations[i], ack);
            } else {
                f_.put_errors.add(results[i].error());
                f_.put_outage.failure();
                f_.last_put_error_at_ms = wall_ms();
            }
        }
        acked.flush();
    }

    bool reads_anything() const { return !o_.reads.empty() || !o_.read_logs.empty(); }

    // Keys from the --read ranges and the followed logs, half and half when both are given.
    void get_batch(runtime::Runtime& rt, std::mt19937_64& rng) {
        const auto& logged = followed_.keys();
        std::vector<std::string> keys;
        for (std::uint64_t b = 0; b < o_.batch; ++b) {
            const bool from_log = !logged.empty() && (o_.reads.empty() || rng() % 2 == 0);
            if (from_log) {
                keys.push_back(logged[rng() % logged.size()]);
            } else if (!o_.reads.empty()) {
                const auto& [prefix, count] = o_.reads[rng() % o_.reads.size()];
                keys.push_back(prefix + "/" + std::to_string(count ? rng() % count : 0));
            }
        }
        if (keys.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing acknowledged yet
            return;
        }
        auto outcomes = read_keys(rt, client_, keys, o_.size);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto wrong_before = f_.gets.wrong;
            f_.gets.judge(outcomes[i], keys[i]);
            if (f_.gets.wrong != wrong_before) report_wrong(keys[i], outcomes[i].bytes);
        }
    }

    void verify(runtime::Runtime& rt, const std::string& path) {
        const auto writes = read_acked_log(path);
        for (std::size_t start = 0; start < writes.size(); start += o_.batch) {
            std::vector<std::string> keys;
            for (std::size_t i = start; i < std::min(writes.size(), start + o_.batch); ++i)
                keys.push_back(writes[i].key);
            auto outcomes = read_keys(rt, client_, keys, o_.size);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                const auto wrong_before = f_.verified.wrong;
                const auto generation = f_.verified.judge(outcomes[i], keys[i]);
                if (generation && *generation < writes[start + i].generation) ++f_.verify_older;
                if (f_.verified.wrong != wrong_before) report_wrong(keys[i], outcomes[i].bytes);
            }
        }
    }

    void report_wrong(const std::string& key, const std::vector<std::uint8_t>& bytes) {
        if (wrong_reported_++ >= 8) return;
        std::string head;
        for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 32); ++i) head += fmt::format("{:02x}", bytes[i]);
        std::cout << "{\"event\":\"wrong_bytes\",\"id\":" << json_string(o_.id) << ",\"key\":" << json_string(key)
                  << ",\"len\":" << bytes.size() << ",\"head\":\"" << head << "\"}" << std::endl;
    }

    Options o_;
    client::ClientPtr client_;
    LogFollower followed_;
    Figures f_;
    std::uint64_t generation_ = 0;
    int wrong_reported_ = 0;
};

runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> open_store(std::string url, std::string cluster) {
    auto store = co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), std::move(cluster));
    co_return std::make_shared<metadata::RedisMetadataStore>(std::move(store));
}

// A lookup on `store` from the context this runs on, which opens that context's Redis
// connection; whether the context has one afterwards.
runtime::Task<bool> open_redis_here(std::shared_ptr<metadata::RedisMetadataStore> store) {
    co_await store->get_object("reliability-node/connection-warm-up");
    co_return store->conn().valid();
}

// Gives every context of `rt` its Redis connection before the load starts (the load's calls
// reach only some contexts at first), so that a fault meets a connection on each of them.
// Returns how many contexts have one.
std::size_t open_redis_on_every_context(runtime::Runtime& rt,
                                        const std::shared_ptr<metadata::RedisMetadataStore>& store) {
    std::size_t opened = 0;
    for (std::size_t i = 0; i < rt.context_count(); ++i) {
        auto ex = rt.context(i).get_executor();
        auto here = boost::asio::co_spawn(ex, open_redis_here(store), boost::asio::use_future);
        if (here.get()) ++opened;
    }
    return opened;
}

// Seconds to keep serving: until the time passes, SIGTERM, or standard input closes.
void linger(double seconds, Ticker& ticker, const Figures& f) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    char buf[256];
    while (!g_stop && std::chrono::steady_clock::now() < until) {
        ticker.maybe(f);
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            if (::read(0, buf, sizeof buf) <= 0) break;
        }
    }
}

int run_node(const Options& o) {
    runtime::Runtime rt(runtime::RuntimeOptions{4, "rel-node", {}});
    auto store = rt.block_on(open_store(o.redis_url, o.cluster));
    const auto redis_contexts = open_redis_on_every_context(rt, store);
    auto builder = client::KestrumClientBuilder(o.id, "host-" + o.id, o.addr + ":0", store,
                                                std::make_shared<transport::tcp::TcpTransport>(), o.capacity);
    builder.placement_policy(std::make_shared<FixedPolicy>(o.placement));
    if (o.cache_node) builder.cache_node_rpc_addr(o.addr + ":0");
    if (o.shared_fs) builder.shared_fs(storage::SharedFsConfig{*o.shared_fs, storage::SharedFsBackendKind::Posix});
    auto client = builder.try_build();
    rt.block_on(client::start(client));
    std::cout << "{\"event\":\"ready\",\"id\":" << json_string(o.id) << ",\"pid\":" << ::getpid()
              << ",\"data_plane\":" << json_string(client->data_plane_addr())
              << ",\"object_id_base\":" << client->object_id_base() << ",\"redis_contexts\":" << redis_contexts
              << ",\"contexts\":" << rt.context_count() << "}" << std::endl;

    Load load(o, client);
    Ticker ticker(o.id, rt, client);
    const auto f = load.run(rt, ticker);
    std::ostringstream out;
    out << "{\"event\":\"done\",\"id\":" << json_string(o.id) << ",\"seconds\":" << f.load_seconds
        << counters_json(f) << ",\"longest_put_outage_ms\":" << f.put_outage.longest_ms
        << ",\"verified\":" << f.verified.reads << ",\"verify_hits\":" << f.verified.hits
        << ",\"verify_misses\":" << f.verified.misses << ",\"verify_wrong\":" << f.verified.wrong
        << ",\"verify_older\":" << f.verify_older << ",\"verify_errors\":" << f.verified.errors.json()
        << ",\"object_id_base\":" << client->object_id_base() << ",\"min_object_id\":"
        << (f.put_ok ? f.min_object_id : 0) << ",\"max_object_id\":" << f.max_object_id << node_state_json(rt, client)
        << "}";
    std::cout << out.str() << std::endl;

    if (o.linger > 0) linger(o.linger, ticker, f);
    rt.block_on(client::stop(client));
    // Stop the data-plane server while the runtime runs: destroying the client only posts that
    // stop, and a runtime torn down right after would drop it half done.
    rt.block_on(client->transport()->stop_serving());
    client.reset();
    return 0;
}

}  // namespace
}  // namespace kestrum::reliability

int main(int argc, char** argv) {
    const auto options = kestrum::reliability::parse(argc, argv);
    std::signal(SIGTERM, kestrum::reliability::on_signal);
    std::signal(SIGINT, kestrum::reliability::on_signal);
    std::signal(SIGUSR1, kestrum::reliability::on_end_load);
    std::signal(SIGPIPE, SIG_IGN);
    kestrum::log::init_from_env("KESTRUM_LOG", "warn");
    try {
        return kestrum::reliability::run_node(options);
    } catch (const kestrum::Error& e) {
        std::cout << "{\"event\":\"failed\",\"error\":" << kestrum::reliability::json_string(e.message()) << "}"
                  << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cout << "{\"event\":\"failed\",\"error\":" << kestrum::reliability::json_string(e.what()) << "}"
                  << std::endl;
        return 1;
    }
}
