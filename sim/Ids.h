// Class identifiers and ProgIDs of the simulation server.
#pragma once
#include <windows.h>

namespace talvorn::sim {

// The simulation server's own class.
constexpr CLSID kClsidSimulation = {0xC002B3E0, 0xC88D, 0x4F99, {0xA5, 0xCD, 0x5D, 0x2F, 0x0B, 0x7F, 0x4A, 0x8C}};
// TALVORN's class: the automation DLL creates this class identifier in the
// local-server context, and the registration of the demo and the tests
// makes this executable its local server.
constexpr CLSID kClsidTalvorn = {0x3784CDD9, 0x8BD1, 0x4797, {0x81, 0x7B, 0x32, 0xE9, 0xA6, 0x87, 0xFA, 0x8C}};

constexpr wchar_t kProgId[] = L"TALVORN.Simulation.1";
constexpr wchar_t kVersionIndependentProgId[] = L"TALVORN.Simulation";
constexpr wchar_t kDescription[] = L"TALVORN Simulation OPC DA 1.0 Server";

}  // namespace talvorn::sim
