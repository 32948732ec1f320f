#pragma once
// A small Prometheus metrics registry: exact u64 counters, i64 gauges, f64 histograms with
// explicit bucket bounds, labelled families whose series are created on first use, constant
// labels, and a private Registry that gathers every family for the text encoder.
//
// Metric handles (Counter, Gauge, Histogram and the *Vec families) are cheap shared handles:
// a copy refers to the same metric. Updates are lock-free atomics; a family's series map sits
// under its own read-write lock (lookup shared, creation exclusive). Series are never removed,
// so a reference returned by with_label_values stays valid as long as the family lives.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrum::observability {

enum class MetricType { counter, gauge, histogram };

// Label name and value.
using LabelPair = std::pair<std::string, std::string>;

// What a metric is created from: name, help text, constant labels, and for histograms the
// bucket upper bounds (strictly increasing; +Inf is implicit).
struct MetricOpts {
    std::string name;
    std::string help;
    std::vector<LabelPair> const_labels;
};
struct HistogramOpts {
    MetricOpts common;
    std::vector<double> buckets;
};

// The description of a family, fixed at creation.
struct MetricDesc {
    std::string name;
    std::string help;
    MetricType type = MetricType::counter;
    std::vector<LabelPair> const_labels;   // sorted by name
    std::vector<std::string> label_names;  // variable labels, in declaration order
    std::vector<double> buckets;           // histograms only
};

// One series as gathered: all its labels (constant and variable, sorted by name) and value.
struct SeriesSnapshot {
    std::vector<LabelPair> labels;
    std::uint64_t counter_value = 0;
    std::int64_t gauge_value = 0;
    std::vector<std::uint64_t> cumulative_counts;  // histograms: one per bound, then +Inf
    double sum = 0;
    std::uint64_t count = 0;  // histograms: equals the +Inf bucket
};

// One gathered family.
struct FamilySnapshot {
    MetricDesc desc;
    std::vector<SeriesSnapshot> series;  // in ascending order of variable label values
};

namespace detail {
struct HistogramCell;
}

// A monotonically growing u64 counter.
class Counter {
public:
    explicit Counter(const MetricDesc& desc);
    void inc() const { cell_->fetch_add(1, std::memory_order_relaxed); }
    void inc_by(std::uint64_t n) const { cell_->fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return cell_->load(std::memory_order_relaxed); }
    void snapshot_into(SeriesSnapshot& out) const { out.counter_value = get(); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> cell_;
};

// An i64 gauge.
class Gauge {
public:
    explicit Gauge(const MetricDesc& desc);
    void set(std::int64_t v) const { cell_->store(v, std::memory_order_relaxed); }
    std::int64_t get() const { return cell_->load(std::memory_order_relaxed); }
    void inc() const { add(1); }
    void dec() const { sub(1); }
    void add(std::int64_t v) const { cell_->fetch_add(v, std::memory_order_relaxed); }
    void sub(std::int64_t v) const { cell_->fetch_sub(v, std::memory_order_relaxed); }
    // Atomically raises the gauge to `v` when it holds less; never lowers it.
    void set_max(std::int64_t v) const;
    void snapshot_into(SeriesSnapshot& out) const { out.gauge_value = get(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> cell_;
};

// Floating-point observations counted into fixed buckets (value <= bound), with sum and count.
class Histogram {
public:
    explicit Histogram(const MetricDesc& desc);
    void observe(double v) const;
    // Cumulative bucket counts (one per bound, then +Inf), the sum and the count.
    std::vector<std::uint64_t> cumulative_counts() const;
    double sum() const;
    std::uint64_t count() const;
    void snapshot_into(SeriesSnapshot& out) const;
    // The finite bucket upper bounds, ascending.
    const std::vector<double>& bounds() const;

private:
    std::shared_ptr<detail::HistogramCell> cell_;
};

namespace detail {

// Something registered into a Registry: it describes itself and gathers its series.
class Collector {
public:
    virtual ~Collector() = default;
    virtual const MetricDesc& desc() const = 0;
    virtual FamilySnapshot collect() const = 0;
};

// Compares label-value tuples of any string-like element type.
struct LabelValuesLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        auto ai = a.begin();
        auto bi = b.begin();
        for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
            std::string_view x(*ai);
            std::string_view y(*bi);
            if (x < y) return true;
            if (y < x) return false;
        }
        return ai == a.end() && bi != b.end();
    }
};

// A plain (unlabelled) metric as a collector.
template <class M>
class SingleCollector final : public Collector {
public:
    SingleCollector(MetricDesc desc, M metric) : desc_(std::move(desc)), metric_(std::move(metric)) {}
    const MetricDesc& desc() const override { return desc_; }
    FamilySnapshot collect() const override;

private:
    MetricDesc desc_;
    M metric_;
};

// A labelled family: its series by label values.
template <class M>
class VecCore final : public Collector {
public:
    explicit VecCore(MetricDesc desc) : desc_(std::move(desc)) {}
    const MetricDesc& desc() const override { return desc_; }
    FamilySnapshot collect() const override;
    const M& with_label_values(std::span<const std::string_view> values);

private:
    MetricDesc desc_;
    mutable std::shared_mutex mu_;
    std::map<std::vector<std::string>, M, LabelValuesLess> series_;
};

// Validation shared by the metric constructors; throws kestrum::Error.
MetricDesc make_desc(const MetricOpts& opts, MetricType type, std::vector<std::string> label_names,
                     std::vector<double> buckets);
[[noreturn]] void throw_cardinality(const MetricDesc& desc, std::size_t given);

}  // namespace detail

// A labelled family of metrics of kind M. with_label_values finds the series for the given
// values (shared lock) or creates it (exclusive lock); the count of values must match the
// family's label names, or kestrum::Error is thrown.
template <class M>
class MetricVec {
public:
    const M& with_label_values(std::initializer_list<std::string_view> values) const {
        return core_->with_label_values(std::span<const std::string_view>(values.begin(), values.size()));
    }
    const M& with_label_values(std::span<const std::string_view> values) const {
        return core_->with_label_values(values);
    }
    const MetricDesc& desc() const { return core_->desc(); }
    // The collector to register: shares this family.
    std::shared_ptr<detail::Collector> collector() const { return core_; }

    // Creates a family (counters and gauges from MetricOpts, histograms from HistogramOpts);
    // throws kestrum::Error for an invalid name, label name, empty help or bad buckets.
    static MetricVec create(const MetricOpts& opts, const std::vector<std::string>& label_names) requires(
        !std::is_same_v<M, Histogram>);
    static MetricVec create(const HistogramOpts& opts, const std::vector<std::string>& label_names) requires(
        std::is_same_v<M, Histogram>);

private:
    explicit MetricVec(std::shared_ptr<detail::VecCore<M>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::VecCore<M>> core_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

// Creation of plain metrics with their collectors; throw kestrum::Error for an invalid metric
// name, label name, empty help text or bad bucket list.
std::pair<Counter, std::shared_ptr<detail::Collector>> make_counter(const MetricOpts& opts);
std::pair<Gauge, std::shared_ptr<detail::Collector>> make_gauge(const MetricOpts& opts);
std::pair<Histogram, std::shared_ptr<detail::Collector>> make_histogram(const HistogramOpts& opts);

// A private registry. Registration rejects a second family of the same name.
class Registry {
public:
    // Throws kestrum::Error on a duplicate registration.
    void register_collector(std::shared_ptr<detail::Collector> collector);
    // Every family, in ascending order of name; families without series are left out.
    std::vector<FamilySnapshot> gather() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<detail::Collector>, std::less<>> collectors_;
};

}  // namespace kestrum::observability
