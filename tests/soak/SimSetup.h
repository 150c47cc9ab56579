// The simulation server's configuration for one soak run.
//
// ./run registers the simulation server with its default configuration as
// TALVORN's local server. For the run the soak writes a configuration of its
// own next to itself (the flat branch for the subscription, how often its
// items count, the server's count of item values sent, a marker item with a
// number of this run, linger 0), points the LocalServer32 command lines of
// both classes the server answers for (TALVORN's and its own) at it, and
// puts them back as they were when it goes. A server of another
// configuration still running (lingering after an earlier client) answers
// with another marker and is waited out by the caller. Should the soak
// crash, its unhandled-exception filter puts the registration back too, so
// that the test programs after it find the normal server.
//
// Threading: the soak's apartment thread.
#pragma once
#include <windows.h>

#include <string>

namespace talvorn::soak {

class SimSetup {
public:
    SimSetup() = default;
    ~SimSetup() { Restore(); }
    SimSetup(const SimSetup&) = delete;
    SimSetup& operator=(const SimSetup&) = delete;

    bool Apply(unsigned long flatSize, unsigned long flatPeriodMs, std::wstring* error);
    void Restore();

    LONG Marker() const { return m_marker; }
    static const wchar_t* MarkerItem() { return L"Soak.Marker"; }
    // Item values the server delivered in data streams, to all its clients.
    static const wchar_t* SentItem() { return L"Server.ItemValuesSent"; }
    static const wchar_t* ConnectionsItem() { return L"Server.Connections"; }
    // The flat branch's item of an index, as the server names it.
    static std::wstring FlatItem(unsigned long index);

private:
    bool m_applied = false;
    std::wstring m_saved[2];
    LONG m_marker = 0;
};

std::wstring BinDir();

}  // namespace talvorn::soak
