// The table the bench prints: one row per figure, the automation path's
// and the raw path's medians with min-max, their ratio, and the target the
// figure is held to.
#pragma once
#include <string>
#include <vector>

#include "bench/Measure.h"

namespace bench {

enum class Unit { Microseconds, Milliseconds, Bytes, PerSecond, Count, Ratio };

struct Row {
    std::string scenario;     // "1 Subscription, 10,000 items / 100 ms"
    std::string figure;       // "client CPU per item"
    Unit unit = Unit::Microseconds;
    Summary talvorn, raw;     // in seconds for the time units
    bool hasRaw = true;
    // T/raw of each pair (sample i of T over sample i of raw): the ratio
    // judged is their median, so that a slow stretch of the machine, which
    // moves both samples of a pair alike, does not move the verdict.
    Summary pairRatio;
    bool hasPairs = false;
    // False where a ratio means nothing (a latency against a raw path that
    // takes none): the T/raw column stays empty.
    bool showRatio = true;
    // The target as printed ("<= 2.00 x raw", "<= 400 B"), empty for an
    // informative row, and whether the row meets it.
    std::string target;
    bool judged = false;
    bool met = false;
    std::string note;
};

class Report {
public:
    void Add(Row row) { m_rows.push_back(std::move(row)); }
    void Failure(const std::string& scenario, const std::string& what) { m_failures.push_back(scenario + ": " + what); }
    bool Failed() const { return !m_failures.empty(); }
    // Prints the table; smoke: the targets are shown but not judged.
    void Print(bool smoke) const;
    // Writes the same table as Markdown (for bench/RESULTS.md).
    std::string Markdown() const;

private:
    std::vector<Row> m_rows;
    std::vector<std::string> m_failures;
};

// The median of the per-pair ratios where the row has them, else
// median(talvorn) / median(raw); 0 when raw is 0.
double Ratio(const Row& row);
// Sets the per-pair ratios of a row from paired values (same length).
void SetPairRatios(Row* row, const std::vector<double>& a, const std::vector<double>& b);
std::string FormatValue(double v, Unit unit);
std::string FormatSummary(const Summary& s, Unit unit);

}  // namespace bench
