// sim_test_peer.exe: a second client process for the simulation-server
// tests.
//   sim_test_peer stall <ready-event> <items> <rate-ms>
//       subscribes <items> flat items at <rate-ms> and then never dispatches
//       a message again, until it is killed
//   sim_test_peer die <ready-event> <items> <rate-ms>
//       subscribes the same way, then ends its process abruptly
// It signals the named event once it is subscribed.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "SimClient.h"

using namespace simtest;

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) return 2;
    const std::wstring mode = argv[1];
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    const DWORD items = static_cast<DWORD>(_wtoi(argv[3]));
    const DWORD rate = static_cast<DWORD>(_wtoi(argv[4]));
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Client c;
    if (FAILED(c.Connect())) return 3;
    Group g;
    if (FAILED(c.AddGroup(L"peer", TRUE, rate, 7, &g))) return 4;
    std::vector<std::wstring> ids;
    for (DWORD i = 0; i < items; ++i) ids.push_back(FlatId(i));
    c.AddItems(g, ids);
    Ptr<RecordingSink> sink = RecordingSink::Create();
    DWORD conn = 0;
    if (FAILED(c.Advise(g, FormatDataTime(), sink.get(), &conn))) return 5;
    if (ready) SetEvent(ready);
    if (mode == L"die") {
        Sleep(300);
        TerminateProcess(GetCurrentProcess(), 9);
    }
    // Never dispatch again: the server's calls to this sink must wait.
    Sleep(INFINITE);
    return 0;
}
