/*
 * Turns measured rows into text, as a console table and as Markdown, both built from the same
 * formatted cells. SetPairRatios divides the two paths' samples pair by pair and stores the spread
 * in the row, so it has to run before the row is printed. Without usable pairs the ratio falls
 * back to that of the two medians. Times stay in seconds until FormatValue scales them.
 */
#include "bench/Report.h"

#include <cstdio>

namespace bench {

namespace {

std::string Printf(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

std::string Verdict(const Row& row, bool smoke) {
    if (row.target.empty()) return "";
    // A smoke run or an unjudged row hides the result, even if met is set.
    if (smoke || !row.judged) return "(not judged)";
    return row.met ? "met" : "MISSED";
}

}  // namespace

double Ratio(const Row& row) {
    // The median of the ratios can differ from the ratio of the medians: pairs 2/1, 3/3 and 8/2
    // give 2, while the medians 3 and 2 give 1.5.
    if (row.hasPairs) return row.pairRatio.median;
    return row.raw.median > 0 ? row.talvorn.median / row.raw.median : 0;
}

void SetPairRatios(Row* row, const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    // Pairing is by index, so both lists must come from the same rounds; surplus entries of the
    // longer one are ignored.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        // A raw sample below a picosecond is a CPU reading that did not move
        // (ticks of 10 ms): no ratio.
        if (b[i] > 1e-12) ratios.push_back(a[i] / b[i]);
    row->hasPairs = !ratios.empty();
    if (row->hasPairs) row->pairRatio = Summarize(ratios);
}

namespace {
// "3.41 [2.90-4.02]": the median ratio of the pairs and their spread.
std::string RatioText(const Row& r) {
    if (!r.hasRaw || !r.showRatio) return "";
    if (r.hasPairs)
        return Printf("%.2f", r.pairRatio.median) + Printf(" [%.2f", r.pairRatio.min) + Printf("-%.2f]", r.pairRatio.max);
    // Blank, rather than the 0 that Ratio returns, when the raw median is not positive.
    return r.raw.median > 0 ? Printf("%.2f", Ratio(r)) : "";
}
}  // namespace

std::string FormatValue(double v, Unit unit) {
    // The process times move in ticks: a difference of two equal readings
    // may come out as a negative zero, which is printed as zero.
    if (v > -1e-12 && v < 1e-12) v = 0.0;
    switch (unit) {
    case Unit::Microseconds:
        // Small times keep three decimals: 3.2e-6 s prints as 3.200 us, 25e-6 s as 25.0 us.
        return v * 1e6 < 10 ? Printf("%.3f us", v * 1e6) : Printf("%.1f us", v * 1e6);
    case Unit::Milliseconds:
        return Printf("%.2f ms", v * 1e3);
    case Unit::Bytes:
        return Printf("%.0f B", v);
    case Unit::PerSecond:
        return Printf("%.0f/s", v);
    case Unit::Count:
        return Printf("%.0f", v);
    case Unit::Ratio:
        return Printf("%.2f", v);
    }
    return "";
}

std::string FormatSummary(const Summary& s, Unit unit) {
    std::string lo = FormatValue(s.min, unit), hi = FormatValue(s.max, unit);
    // The unit once, after the range.
    const size_t space = lo.find(' ');
    // 1.20 ms becomes 1.20, but 500/s has no space and keeps its unit at both ends.
    if (space != std::string::npos) lo.resize(space);
    return FormatValue(s.median, unit) + " [" + lo + "-" + hi + "]";
}

void Report::Print(bool smoke) const {
    // Each scenario on a line of its own, its figures below it.
    const size_t w1 = 40, w2 = 32, w3 = 32, w4 = 20, w5 = 18;
    std::printf("  %s%s%s%s%s%s\n", Pad("figure", w1).c_str(), Pad("TALVORN median [min-max]", w2).c_str(),
                Pad("raw median [min-max]", w3).c_str(), Pad("T/raw [pairs]", w4).c_str(), Pad("target", w5).c_str(),
                "verdict");
    // The 12 is the width of the longest verdict, "(not judged)".
    std::printf("%s\n", std::string(2 + w1 + w2 + w3 + w4 + w5 + 12, '-').c_str());
    std::string last;
    for (const Row& r : m_rows) {
        // The heading is printed when the scenario changes, so rows of one scenario must be
        // adjacent or it is repeated.
        if (r.scenario != last) std::printf("%s\n", r.scenario.c_str());
        last = r.scenario;
        const std::string ratio = RatioText(r);
        std::printf("  %s%s%s%s%s%s\n", Pad(r.figure, w1).c_str(), Pad(FormatSummary(r.talvorn, r.unit), w2).c_str(),
                    Pad(r.hasRaw ? FormatSummary(r.raw, r.unit) : "", w3).c_str(), Pad(ratio, w4).c_str(),
                    Pad(r.target, w5).c_str(), Verdict(r, smoke).c_str());
        if (!r.note.empty()) std::printf("    (%s)\n", r.note.c_str());
    }
    for (const std::string& f : m_failures) std::printf("FAILED %s\n", f.c_str());
    std::fflush(stdout);
}

// Takes no smoke flag, so judged rows show their verdict; notes and failures are left out.
std::string Report::Markdown() const {
    std::string out = "| scenario | figure | TALVORN median [min-max] | raw median [min-max] | T/raw [min-max of pairs] | target | verdict |\n"
                      "|---|---|---|---|---|---|---|\n";
    for (const Row& r : m_rows) {
        const std::string ratio = RatioText(r);
        out += "| " + r.scenario + " | " + r.figure + " | " + FormatSummary(r.talvorn, r.unit) + " | " +
               (r.hasRaw ? FormatSummary(r.raw, r.unit) : "") + " | " + ratio + " | " + r.target + " | " +
               Verdict(r, false) + " |\n";
    }
    return out;
}

}  // namespace bench
