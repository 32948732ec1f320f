/*
 * Builds the exposition as one growing string: encode_text walks the families and their series,
 * and the small helpers append or return the pieces of each line. Numbers and free text pass
 * through the formatting and escaping functions, while metric and label names are copied as given,
 * so they must already be legal in the format. Nothing is kept between calls.
 */
#include "kestrum/observability/text_format.hpp"

#include <fmt/format.h>

#include "kestrum/error/utf8.hpp"

#include <cmath>

namespace kestrum::observability {

namespace {

// A value outside the three enumerators falls through the switch to "untyped", the format's word
// for a metric of unknown type.
const char* type_name(MetricType t) {
    switch (t) {
        case MetricType::counter:
            return "counter";
        case MetricType::gauge:
            return "gauge";
        case MetricType::histogram:
            return "histogram";
    }
    return "untyped";
}

// A null `le` means a sample without a bucket bound. With the label op="get" and `le` "2.5" this
// appends {op="get",le="2.5"}; with neither it appends nothing, not even empty braces.
void append_labels(std::string& out, const std::vector<LabelPair>& labels, const char* le) {
    if (labels.empty() && le == nullptr) return;
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : labels) {
        if (!first) out.push_back(',');
        first = false;
        out += name;
        out += "=\"";
        out += escape_label_value(value);
        out.push_back('"');
    }
    if (le != nullptr) {
        if (!first) out.push_back(',');
        out += "le=\"";
        out += le;
        out.push_back('"');
    }
    out.push_back('}');
}

}  // namespace

// Double quotes stay as they are, because HELP text is not quoted.
std::string escape_help(std::string_view help) {
    std::string out;
    out.reserve(help.size());
    for (char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced and
        // the scan resumes at the next one, so "a\xFFb" keeps both letters.
        std::size_t n = kestrum::utf8_sequence_length(value, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        char c = value[i];
        if (n == 1 && c == '\\') {
            out += "\\\\";
        } else if (n == 1 && c == '"') {
            out += "\\\"";
        } else if (n == 1 && c == '\n') {
            out += "\\n";
        } else {
            out.append(value.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string format_float(double v) {
    // fmt would print "nan" and "inf", which are not the spellings used here.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

std::string encode_text(const std::vector<FamilySnapshot>& families) {
    std::string out;
    for (const auto& family : families) {
        const auto& d = family.desc;
        out += "# HELP ";
        out += d.name;
        out.push_back(' ');
        out += escape_help(d.help);
        out += "\n# TYPE ";
        out += d.name;
        out.push_back(' ');
        out += type_name(d.type);
        out.push_back('\n');
        for (const auto& s : family.series) {
            switch (d.type) {
                case MetricType::counter:
                    out += d.name;
                    append_labels(out, s.labels, nullptr);
                    out += fmt::format(" {}\n", s.counter_value);
                    break;
                case MetricType::gauge:
                    out += d.name;
                    append_labels(out, s.labels, nullptr);
                    out += fmt::format(" {}\n", s.gauge_value);
                    break;
                case MetricType::histogram:
                    // The counts are already cumulative, so they are written without adding up.
                    // Bounds {0.5, 2.5} with counts {2, 3, 4} give le="0.5" 2, le="2.5" 3 and
                    // le="+Inf" 4; the +Inf line appears only if there is a count beyond the last
                    // bound.
                    for (std::size_t i = 0; i < s.cumulative_counts.size(); ++i) {
                        std::string le =
                            i < d.buckets.size() ? format_float(d.buckets[i]) : std::string("+Inf");
                        out += d.name;
                        out += "_bucket";
                        append_labels(out, s.labels, le.c_str());
                        out += fmt::format(" {}\n", s.cumulative_counts[i]);
                    }
                    out += d.name;
                    out += "_sum";
                    append_labels(out, s.labels, nullptr);
                    out += fmt::format(" {}\n", format_float(s.sum));
                    out += d.name;
                    out += "_count";
                    append_labels(out, s.labels, nullptr);
                    out += fmt::format(" {}\n", s.count);
                    break;
            }
        }
    }
    return out;
}

}  // namespace kestrum::observability
