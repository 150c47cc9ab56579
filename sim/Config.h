// Configuration of the simulation server: settings and the address space,
// read from a small text file (format in Config.cpp and README.md) or, when
// there is none, the built-in default address space, which is written in the
// same language (BuiltInItems) so the two can never drift apart.
// Threading: parsed once on the main thread before any object exists; the
// result is read-only afterwards.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "Com.h"

namespace talvorn::sim {

// Flat is the behaviour of the generated flat-branch items; it has no name
// in the file.
enum class Behaviour { Register, Constant, Ramp, Sine, Square, Random, Counter, Text, Clock, Wave, Stat, Flat };
// Time: the sampling instant itself, in milliseconds since 1601 (UTC, R8),
// for clients that measure how long a value took to reach them.
enum class StatKind { Connections, Groups, Stalled, Sent, Time };

// One item line of the configuration, validated.
struct ItemConfig {
    std::wstring id;
    VARTYPE vt = VT_EMPTY;  // canonical type; VT_ARRAY|element for arrays
    Behaviour behaviour = Behaviour::Register;
    DWORD access = 0;       // OPC_READABLE | OPC_WRITEABLE
    Variant initial;        // register and constant: the value at start, of type vt
    bool hasLimits = false; // register: writes outside [limitLow, limitHigh] fail
    double limitLow = 0, limitHigh = 0;
    bool analog = false;    // has an engineering-unit range; percent deadband applies
    double euLow = 0, euHigh = 0;
    std::vector<std::wstring> paths;  // access paths; empty = none
    WORD quality = 0xC0;    // fixed quality, unless qualityCycles
    bool qualityCycles = false;
    DWORD qualityCycleMs = 2000;
    // Signal parameters; which apply depends on the behaviour.
    double min = 0, max = 100, amplitude = 1, offset = 0, increment = 1, low = 0, high = 1;
    DWORD cycleMs = 10000, stepMs = 1000, count = 16;
    StatKind stat = StatKind::Connections;
};

struct Settings {
    DWORD flatSize = 1000;
    std::wstring flatBranch = L"Flat";
    DWORD flatPeriodMs = 1000;
    DWORD minUpdateRateMs = 50;
    DWORD updateStepMs = 10;
    DWORD asyncDelayMs = 20;
    DWORD lingerMs = 5000;
};

// A generated branch of typed counting items (TypedFlat.h).
struct TypedBranch {
    std::wstring name;
    DWORD size = 0;
    std::vector<VARTYPE> types;  // item i has types[i % types.size()]
};

struct Config {
    Settings settings;
    std::vector<ItemConfig> items;
    std::vector<TypedBranch> typedBranches;
};

// Parses configuration text into *config (settings are applied over what
// *config already holds; items are appended). A file without item lines
// gets the built-in items; "default-items" includes them explicitly. On
// failure returns false and "line N: what" in *error.
bool ParseConfig(const std::wstring& text, Config* config, std::wstring* error);

// The built-in default address space.
const wchar_t* BuiltInItems();

// Reads a whole UTF-8 (or ASCII) file. False if it cannot be read.
bool ReadTextFile(const std::wstring& path, std::wstring* text);

}  // namespace talvorn::sim

namespace talvorn::sim {
// Item-ID syntax of this server: dot-separated names, each non-empty, at most
// 255 characters in all, no spaces, control characters, '*', '?' or '"'.
bool IsValidItemIdSyntax(const std::wstring& id);
}  // namespace talvorn::sim
