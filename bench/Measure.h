// Measuring one path of a scenario: wall time from the performance
// counter, CPU time of the whole client process (every thread, the RPC
// threads that receive cross-process calls included) and of the calling
// thread, and the summary of a set of samples.
//
// Under Wine the process and thread times come from the kernel's tick
// accounting (they move in steps of 10 ms or more here), so a sample must
// run long enough for its CPU figure to mean anything: the scenarios size
// their batches for that.
// Threading: the bench's one apartment thread.
#pragma once
#include <windows.h>

#include <functional>
#include <vector>

namespace bench {

// What one sample of one path measured, and how many units (items or
// calls) it did.
struct Sample {
    double wallSec = 0;
    double processCpuSec = 0;
    double threadCpuSec = 0;
    double units = 0;
    // Per unit, in the unit the table prints (seconds here).
    double WallPerUnit() const { return units > 0 ? wallSec / units : 0; }
    double CpuPerUnit() const { return units > 0 ? processCpuSec / units : 0; }
};

double NowSec();
double ProcessCpuSec();
double ThreadCpuSec();

// Accumulates the measured stretches of one sample; work between them
// (set-up, tear-down) is not counted.
class SampleClock {
public:
    void Start();
    void Stop();
    // Adds units done in the stretches so far.
    void AddUnits(double n) { m_sample.units += n; }
    const Sample& Result() const { return m_sample; }

private:
    Sample m_sample;
    double m_wall0 = 0, m_cpu0 = 0, m_thread0 = 0;
};

struct Summary {
    double median = 0, min = 0, max = 0;
};
Summary Summarize(std::vector<double> values);

// Runs a and b alternately: warmups pairs that are thrown away, then pairs
// pairs that are kept (A B A B ...).
struct PairedSamples {
    std::vector<Sample> a, b;
};
PairedSamples Alternate(int warmups, int pairs, const std::function<Sample()>& a, const std::function<Sample()>& b);

std::vector<double> WallPerUnit(const std::vector<Sample>& s);
std::vector<double> CpuPerUnit(const std::vector<Sample>& s);

}  // namespace bench
