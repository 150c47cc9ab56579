/*
 * Reads the wall, process and thread clocks in seconds and turns repeated runs into comparable
 * figures. SampleClock adds the difference of all three over each Start/Stop stretch to one
 * Sample; the per-unit helpers reduce lists of samples to numbers that Summarize can order. Each
 * Stop needs its own Start, since Stop does not reset the starting readings.
 */
#include "bench/Measure.h"

#include <algorithm>

namespace bench {

namespace {
double FileTimeSec(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // FILETIME counts 100 ns steps, so 15,000,000 becomes 1.5 s.
    return static_cast<double>(u.QuadPart) / 1e7;
}
}  // namespace

double NowSec() {
    static const double freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / freq;
}

double ProcessCpuSec() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    return FileTimeSec(kernel) + FileTimeSec(user);
}

double ThreadCpuSec() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    return FileTimeSec(kernel) + FileTimeSec(user);
}

void SampleClock::Start() {
    // Wall time is read last here and first in Stop, which keeps the cost of the CPU queries out
    // of the wall figure.
    m_thread0 = ThreadCpuSec();
    m_cpu0 = ProcessCpuSec();
    m_wall0 = NowSec();
}

void SampleClock::Stop() {
    const double wall = NowSec();
    const double cpu = ProcessCpuSec();
    const double thread = ThreadCpuSec();
    m_sample.wallSec += wall - m_wall0;
    m_sample.processCpuSec += cpu - m_cpu0;
    m_sample.threadCpuSec += thread - m_thread0;
}

Summary Summarize(std::vector<double> values) {
    Summary s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the middle two: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.min = values.front();
    s.max = values.back();
    return s;
}

PairedSamples Alternate(int warmups, int pairs, const std::function<Sample()>& a, const std::function<Sample()>& b) {
    PairedSamples out;
    for (int i = 0; i < warmups; ++i) {
        a();
        b();
    }
    for (int i = 0; i < pairs; ++i) {
        // Entry i of both lists comes from the same round.
        out.a.push_back(a());
        out.b.push_back(b());
    }
    return out;
}

std::vector<double> WallPerUnit(const std::vector<Sample>& s) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(x.WallPerUnit());
    return v;
}

std::vector<double> CpuPerUnit(const std::vector<Sample>& s) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(x.CpuPerUnit());
    return v;
}

}  // namespace bench
