// Reads what the registration tool needs to know about a Windows image file
// before anything is written: the headers (machine, DLL or executable, PE32
// or PE32+) and the names the image exports. The whole file is read into
// memory and parsed through a bounds-checked cursor, so a truncated or
// foreign file gives an error text, never a crash, and nothing is loaded
// (no DllMain runs while we only look).
// Ownership: PeImageInfo is a plain value; nothing is held open.
// Threading: none.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace talvorn::tools {

struct PeImageInfo {
    WORD machine = 0;            // IMAGE_FILE_HEADER::Machine
    WORD characteristics = 0;    // IMAGE_FILE_HEADER::Characteristics
    WORD optionalMagic = 0;      // 0x10B PE32, 0x20B PE32+
    std::vector<std::string> exports;   // exported names, in table order

    bool IsDll() const { return (characteristics & IMAGE_FILE_DLL) != 0; }
    bool IsExecutable() const { return (characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) != 0; }
    bool Is32BitX86() const {
        return machine == IMAGE_FILE_MACHINE_I386 && optionalMagic == IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    }
    bool Exports(const char* name) const;
};

// Parses the image at `path`. On failure returns false and puts the reason
// in *error ("not a PE image: ...", "cannot read: ...").
bool ReadPeImage(const std::wstring& path, PeImageInfo* info, std::wstring* error);

// Parses an image already in memory (the part of ReadPeImage that tests and
// ReadPeImage share).
bool ParsePeImage(const std::vector<unsigned char>& bytes, PeImageInfo* info, std::wstring* error);

// "i386", "x64", ... for messages.
std::wstring MachineName(WORD machine);

}  // namespace talvorn::tools
