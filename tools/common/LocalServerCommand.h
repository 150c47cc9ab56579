// The LocalServer32 command lines of TALVORN's class and of the simulation
// server's own class: read, replaced and put back by the programs that give
// the simulation server a configuration of their own for a run (the
// benchmark, the soak).
// Threading: any thread; each call opens and closes its own registry key.
#pragma once
#include <string>

namespace talvorn::tools {

// HKEY_CLASSES_ROOT paths of the two LocalServer32 keys: [0] TALVORN's
// class, [1] the simulation server's.
extern const wchar_t* const kLocalServerKeys[2];

// The default value of an HKCR key (REG_SZ or REG_EXPAND_SZ); false when
// the key or value is missing or of another type.
bool ReadClassesRootDefault(const wchar_t* key, std::wstring* value);
// Sets the default value of an HKCR key (made when missing) to a REG_SZ.
bool WriteClassesRootDefault(const wchar_t* key, const std::wstring& value);
// The executable of a command line: quoted, or up to the first blank.
std::wstring ExecutableOf(const std::wstring& commandLine);

}  // namespace talvorn::tools
