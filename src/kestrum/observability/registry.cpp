/*
 * Validates metric descriptions, holds the shared cells behind the metric handles and gathers
 * their values into snapshots. Creation runs through make_desc first, so a cell or family is built
 * only from a checked description. Updates then go straight to the atomics in the cells, while a
 * labelled family also takes its own lock to find or add a series. Gathering runs the other way:
 * the registry asks each collector for its family, and the collector has each metric write its
 * value into a series snapshot.
 */
#include "kestrum/observability/registry.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "kestrum/error/error.hpp"

namespace kestrum::observability {

namespace detail {

struct HistogramCell {
    // The array size is read from the member bounds, not from the moved-out parameter, so bounds
    // must stay declared before counts: members are initialized in declaration order.
    explicit HistogramCell(std::vector<double> b)
        : bounds(std::move(b)), counts(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
        for (std::size_t i = 0; i <= bounds.size(); ++i) counts[i].store(0, std::memory_order_relaxed);
    }
    std::vector<double> bounds;
    // Per-bucket (not cumulative) counts; the last slot is the +Inf bucket.
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts;
    // The sum is kept as the bit pattern of a double, so that it can be updated by
    // compare-and-exchange on an integer.
    std::atomic<std::uint64_t> sum_bits{std::bit_cast<std::uint64_t>(0.0)};
};

namespace {

bool valid_metric_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Unlike metric names, label names may not contain a colon, and the prefix "__" is refused because
// Prometheus keeps it for internal labels.
bool valid_label_name(std::string_view name) {
    if (name.empty() || name.starts_with("__")) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

}  // namespace

MetricDesc make_desc(const MetricOpts& opts, MetricType type, std::vector<std::string> label_names,
                     std::vector<double> buckets) {
    if (!valid_metric_name(opts.name)) throw make_error("'{}' is not a valid metric name", opts.name);
    if (opts.help.empty()) throw make_error("help text of metric '{}' is empty", opts.name);
    // One set covers constant and variable labels, so a name used in both lists is rejected too.
    // Its views point into the caller's strings and label_names, which is moved only after the
    // last check.
    std::set<std::string_view> seen;
    auto check_label = [&](const std::string& label) {
        if (!valid_label_name(label)) {
            throw make_error("'{}' is not a valid label name of metric '{}'", label, opts.name);
        }
        if (type == MetricType::histogram && label == "le") {
            throw make_error("label name 'le' is reserved in histogram '{}'", opts.name);
        }
        if (!seen.insert(label).second) {
            throw make_error("duplicate label name '{}' in metric '{}'", label, opts.name);
        }
    };
    for (const auto& [name, value] : opts.const_labels) check_label(name);
    for (const auto& name : label_names) check_label(name);
    if (type == MetricType::histogram) {
        if (buckets.empty()) throw make_error("histogram '{}' has no buckets", opts.name);
        for (std::size_t i = 0; i < buckets.size(); ++i) {
            // The negated comparison rejects equal neighbours as well as falling ones: {1, 5, 5}
            // fails at the third bound. The NaN test is what catches a bad first bound, which has
            // no neighbour to be compared with.
            if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
                throw make_error("buckets of histogram '{}' are not strictly increasing", opts.name);
            }
        }
        // An explicit +Inf bound is the implicit last bucket.
        if (std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
    }
    MetricDesc desc;
    desc.name = opts.name;
    desc.help = opts.help;
    desc.type = type;
    desc.const_labels = opts.const_labels;
    std::sort(desc.const_labels.begin(), desc.const_labels.end());
    desc.label_names = std::move(label_names);
    desc.buckets = std::move(buckets);
    return desc;
}

void throw_cardinality(const MetricDesc& desc, std::size_t given) {
    throw make_error("metric '{}' expects {} label values, got {}", desc.name, desc.label_names.size(),
                     given);
}

template <class M>
FamilySnapshot SingleCollector<M>::collect() const {
    FamilySnapshot family{desc_, {}};
    SeriesSnapshot s;
    // No sort is needed here, as make_desc has already sorted the constant labels.
    s.labels = desc_.const_labels;
    metric_.snapshot_into(s);
    family.series.push_back(std::move(s));
    return family;
}

template <class M>
FamilySnapshot VecCore<M>::collect() const {
    FamilySnapshot family{desc_, {}};
    // The shared lock keeps new series out of the map during the walk, but updates to existing
    // series go on, so the values are not from one single instant.
    std::shared_lock lock(mu_);
    family.series.reserve(series_.size());
    for (const auto& [values, metric] : series_) {
        SeriesSnapshot s;
        s.labels = desc_.const_labels;
        for (std::size_t i = 0; i < values.size(); ++i)
            s.labels.emplace_back(desc_.label_names[i], values[i]);
        // The variable labels were appended behind the constant ones, so the joined list has to be
        // sorted again to be in order of name.
        std::sort(s.labels.begin(), s.labels.end());
        metric.snapshot_into(s);
        family.series.push_back(std::move(s));
    }
    return family;
}

template <class M>
const M& VecCore<M>::with_label_values(std::span<const std::string_view> values) {
    if (values.size() != desc_.label_names.size()) throw_cardinality(desc_, values.size());
    {
        std::shared_lock lock(mu_);
        // The map's transparent comparison lets the string views be looked up directly; owned
        // strings are built only when a series is created.
        auto it = series_.find(values);
        if (it != series_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // Another thread may have created the series between the two locks, so the lookup is repeated
    // before inserting.
    auto it = series_.find(values);
    if (it != series_.end()) return it->second;
    std::vector<std::string> key(values.begin(), values.end());
    // The returned reference outlives the lock because std::map does not move its nodes on
    // insertion and no series is erased.
    return series_.emplace(std::move(key), M(desc_)).first->second;
}

// The member templates are defined in this source file, so each kind of metric used elsewhere has
// to be instantiated here; a new kind needs its own lines.
template class SingleCollector<Counter>;
template class SingleCollector<Gauge>;
template class SingleCollector<Histogram>;
template class VecCore<Counter>;
template class VecCore<Gauge>;
template class VecCore<Histogram>;

}  // namespace detail

Counter::Counter(const MetricDesc&) : cell_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

Gauge::Gauge(const MetricDesc&) : cell_(std::make_shared<std::atomic<std::int64_t>>(0)) {}

void Gauge::set_max(std::int64_t v) const {
    std::int64_t cur = cell_->load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the test runs again on the fresh value. Raising 5 to 8
    // while another thread stores 9 ends the loop and leaves 9.
    while (cur < v && !cell_->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

Histogram::Histogram(const MetricDesc& desc) : cell_(std::make_shared<detail::HistogramCell>(desc.buckets)) {}

void Histogram::observe(double v) const {
    const auto& bounds = cell_->bounds;
    // Picks the first bound that is not below v. With bounds {10, 20}, 10 goes to slot 0, 10.5 to
    // slot 1 and 25 to slot 2, the +Inf bucket. NaN needs its own case: it compares false with
    // every bound, so the search would put it in slot 0.
    std::size_t i =
        std::isnan(v)
            ? bounds.size()
            : static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin());
    cell_->counts[i].fetch_add(1, std::memory_order_relaxed);
    std::uint64_t old = cell_->sum_bits.load(std::memory_order_relaxed);
    // On failure old receives the current bits, so each retry adds v to the latest sum and no
    // concurrent addition is lost.
    while (!cell_->sum_bits.compare_exchange_weak(
        old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v), std::memory_order_relaxed)) {
    }
}

std::vector<std::uint64_t> Histogram::cumulative_counts() const {
    std::vector<std::uint64_t> out(cell_->bounds.size() + 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Per-bucket counts {2, 3, 1} come out as {2, 5, 6}; the last entry is the total number of
        // observations.
        total += cell_->counts[i].load(std::memory_order_relaxed);
        out[i] = total;
    }
    return out;
}

double Histogram::sum() const {
    return std::bit_cast<double>(cell_->sum_bits.load(std::memory_order_relaxed));
}

std::uint64_t Histogram::count() const {
    return cumulative_counts().back();
}

const std::vector<double>& Histogram::bounds() const { return cell_->bounds; }

void Histogram::snapshot_into(SeriesSnapshot& out) const {
    out.cumulative_counts = cumulative_counts();
    // The count comes from the buckets just read, so it matches the +Inf entry even while other
    // threads observe. The sum is a separate read and may include a different set of observations.
    out.count = out.cumulative_counts.back();
    out.sum = sum();
}

template <class M>
MetricVec<M> MetricVec<M>::create(
    const MetricOpts& opts,
    const std::vector<std::string>& label_names) requires(!std::is_same_v<M, Histogram>) {
    MetricType type = std::is_same_v<M, Counter> ? MetricType::counter : MetricType::gauge;
    return MetricVec(std::make_shared<detail::VecCore<M>>(detail::make_desc(opts, type, label_names, {})));
}

template <class M>
MetricVec<M> MetricVec<M>::create(
    const HistogramOpts& opts,
    const std::vector<std::string>& label_names) requires(std::is_same_v<M, Histogram>) {
    return MetricVec(std::make_shared<detail::VecCore<M>>(
        detail::make_desc(opts.common, MetricType::histogram, label_names, opts.buckets)));
}

template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

std::pair<Counter, std::shared_ptr<detail::Collector>> make_counter(const MetricOpts& opts) {
    auto desc = detail::make_desc(opts, MetricType::counter, {}, {});
    // The handle is built before desc is moved into the collector. Both returned parts share one
    // cell, so updates through the handle show up when the collector is gathered, once the caller
    // has registered it.
    Counter c(desc);
    return {c, std::make_shared<detail::SingleCollector<Counter>>(std::move(desc), c)};
}

std::pair<Gauge, std::shared_ptr<detail::Collector>> make_gauge(const MetricOpts& opts) {
    auto desc = detail::make_desc(opts, MetricType::gauge, {}, {});
    Gauge g(desc);
    return {g, std::make_shared<detail::SingleCollector<Gauge>>(std::move(desc), g)};
}

std::pair<Histogram, std::shared_ptr<detail::Collector>> make_histogram(const HistogramOpts& opts) {
    auto desc = detail::make_desc(opts.common, MetricType::histogram, {}, opts.buckets);
    // This must come before desc is moved away, since the cell copies its bucket bounds from it.
    Histogram h(desc);
    return {h, std::make_shared<detail::SingleCollector<Histogram>>(std::move(desc), h)};
}

void Registry::register_collector(std::shared_ptr<detail::Collector> collector) {
    std::lock_guard lock(mu_);
    const auto& name = collector->desc().name;
    if (collectors_.count(name) != 0)
        throw make_error("duplicate metrics collector registration attempted: '{}'", name);
    // The name refers to a string inside the collector, and it stays valid because moving the
    // pointer leaves the collector itself in place.
    collectors_.emplace(name, std::move(collector));
}

std::vector<FamilySnapshot> Registry::gather() const {
    // Only the pointers are copied under the registry lock. Collecting afterwards keeps the slower
    // work, which may wait on a family's lock, from blocking registration, and the shared pointers
    // keep the collectors alive.
    std::vector<std::shared_ptr<detail::Collector>> all;
    {
        std::lock_guard lock(mu_);
        all.reserve(collectors_.size());
        for (const auto& [name, c] : collectors_) all.push_back(c);
    }
    std::vector<FamilySnapshot> out;
    out.reserve(all.size());
    for (const auto& c : all) {
        auto family = c->collect();
        if (!family.series.empty()) out.push_back(std::move(family));
    }
    return out;
}

}  // namespace kestrum::observability
