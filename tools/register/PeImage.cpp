/*
 * Turns the bytes of an image file into its machine, characteristics, header kind and exported
 * names. ReadPeImage loads the file and hands the bytes to ParsePeImage, which follows the chain
 * from DOS header to NT headers to section table. Only then can ReadExports run, because the
 * export table holds relative virtual addresses that need the sections to become file offsets.
 * File contents are fetched through ByteView, and the first failed check ends the parse with a
 * reason in the error text.
 */
#include "tools/register/PeImage.h"

#include <cstring>

namespace talvorn::tools {
namespace {

// A read-only view over the file with checked reads: every read names the
// offset and the size it needs, and fails instead of running off the end.
class ByteView {
public:
    explicit ByteView(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}

    template <class T>
    bool Read(size_t offset, T* out) const {
        // The subtraction comes after the offset test, so it cannot wrap, while offset + sizeof(T)
        // could. With 100 bytes, a 4-byte read at 98 fails because only 2 remain.
        if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T)) return false;
        // Copying avoids a misaligned access, as offsets from the file need not suit T.
        std::memcpy(out, m_bytes.data() + offset, sizeof(T));
        return true;
    }
    // A NUL-terminated ASCII name starting at offset, at most 512 bytes long.
    bool ReadName(size_t offset, std::string* out) const {
        out->clear();
        // The terminator must lie within the first 512 bytes, so the longest accepted name has 511
        // characters. Running out of data first is a failure too.
        for (size_t i = offset; i < m_bytes.size() && i - offset < 512; ++i) {
            if (m_bytes[i] == 0) return true;
            out->push_back(static_cast<char>(m_bytes[i]));
        }
        return false;
    }

private:
    // Held by reference, so the vector must outlive the view and keep its size.
    const std::vector<unsigned char>& m_bytes;
};

struct Section {
    DWORD virtualAddress;
    DWORD virtualSize;
    DWORD rawOffset;
    DWORD rawSize;
};

// File offset of a relative virtual address, through the section table.
bool RvaToOffset(const std::vector<Section>& sections, DWORD rva, size_t* offset) {
    // The first section that covers the address decides. For a section at 0x1000 with virtual size
    // 0x300, raw offset 0x400 and raw size 0x200, address 0x1010 gives offset 0x410, while 0x1250
    // has no bytes in the file and fails.
    for (const Section& s : sections) {
        DWORD extent = s.virtualSize ? s.virtualSize : s.rawSize;
        if (rva >= s.virtualAddress && rva - s.virtualAddress < extent) {
            DWORD delta = rva - s.virtualAddress;
            if (delta >= s.rawSize) return false;   // in the zero-filled tail
            *offset = static_cast<size_t>(s.rawOffset) + delta;
            return true;
        }
    }
    return false;
}

// Collects names only, so functions exported by ordinal alone do not appear. On failure the list
// may hold the names read so far.
bool ReadExports(const ByteView& view, const std::vector<Section>& sections,
                 const IMAGE_DATA_DIRECTORY& dir, std::vector<std::string>* names) {
    names->clear();
    if (dir.VirtualAddress == 0 || dir.Size == 0) return true;   // exports nothing
    size_t offset = 0;
    IMAGE_EXPORT_DIRECTORY exp;
    if (!RvaToOffset(sections, dir.VirtualAddress, &offset) || !view.Read(offset, &exp)) return false;
    // The count comes from the file, so it is capped before it drives the loop.
    if (exp.NumberOfNames > 65536) return false;
    size_t namesOffset = 0;
    // An image without names may leave this address zero, so it is mapped only when there are
    // names to read.
    if (exp.NumberOfNames && !RvaToOffset(sections, exp.AddressOfNames, &namesOffset)) return false;
    for (DWORD i = 0; i < exp.NumberOfNames; ++i) {
        DWORD nameRva = 0;
        size_t nameOffset = 0;
        std::string name;
        // The name table holds 4-byte addresses in a row: entry 3 is at namesOffset + 12. Each one
        // is mapped separately, as the names can lie in any section.
        if (!view.Read(namesOffset + 4 * static_cast<size_t>(i), &nameRva) ||
            !RvaToOffset(sections, nameRva, &nameOffset) || !view.ReadName(nameOffset, &name))
            return false;
        names->push_back(name);
    }
    return true;
}

}  // namespace

// Exact, case-sensitive comparison: a decorated name such as _Run@4 is not found as Run.
bool PeImageInfo::Exports(const char* name) const {
    for (const std::string& e : exports)
        if (e == name) return true;
    return false;
}

std::wstring MachineName(WORD machine) {
    switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return L"i386";
    case IMAGE_FILE_MACHINE_AMD64: return L"x64";
    case IMAGE_FILE_MACHINE_ARM64: return L"ARM64";
    case IMAGE_FILE_MACHINE_ARMNT: return L"ARM";
    case IMAGE_FILE_MACHINE_IA64: return L"IA-64";
    }
    wchar_t buf[16];
    swprintf(buf, 16, L"0x%04X", machine);
    return buf;
}

// Clears info first and fills it along the way, so after a failure it can hold the machine but no
// exports; use it only when the result is true.
bool ParsePeImage(const std::vector<unsigned char>& bytes, PeImageInfo* info, std::wstring* error) {
    *info = PeImageInfo();
    ByteView view(bytes);
    IMAGE_DOS_HEADER dos;
    if (!view.Read(0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) {
        *error = L"not a PE image (no MZ header)";
        return false;
    }
    // Going through DWORD turns a negative e_lfanew into a large positive offset instead of
    // sign-extending it, and the bounds check then judges it.
    size_t ntOffset = static_cast<size_t>(static_cast<DWORD>(dos.e_lfanew));
    DWORD signature = 0;
    IMAGE_FILE_HEADER file;
    if (!view.Read(ntOffset, &signature) || signature != IMAGE_NT_SIGNATURE ||
        !view.Read(ntOffset + 4, &file)) {
        *error = L"not a PE image (no PE signature)";
        return false;
    }
    info->machine = file.Machine;
    info->characteristics = file.Characteristics;
    size_t optOffset = ntOffset + 4 + sizeof(IMAGE_FILE_HEADER);
    // The magic is read alone first because it decides which of the two optional header layouts
    // applies.
    if (!view.Read(optOffset, &info->optionalMagic)) {
        *error = L"not a PE image (truncated optional header)";
        return false;
    }

    // The export directory sits at a different place in PE32 and PE32+.
    IMAGE_DATA_DIRECTORY exportDir = {};
    if (info->optionalMagic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        IMAGE_OPTIONAL_HEADER32 opt;
        if (file.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) + sizeof(IMAGE_DATA_DIRECTORY) ||
            !view.Read(optOffset, &opt)) {
            *error = L"not a PE image (truncated optional header)";
            return false;
        }
        // A directory counts only if the header declares it. Otherwise exportDir stays zero, which
        // ReadExports takes as no exports.
        if (opt.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) exportDir = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    } else if (info->optionalMagic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        IMAGE_OPTIONAL_HEADER64 opt;
        if (file.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) + sizeof(IMAGE_DATA_DIRECTORY) ||
            !view.Read(optOffset, &opt)) {
            *error = L"not a PE image (truncated optional header)";
            return false;
        }
        if (opt.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXPORT) exportDir = opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    } else {
        *error = L"not a PE image (unknown optional header)";
        return false;
    }

    std::vector<Section> sections;
    // The section table starts after the size the file states, not after sizeof the structure,
    // since the optional header can be shorter or longer.
    size_t secOffset = optOffset + file.SizeOfOptionalHeader;
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER sh;
        if (!view.Read(secOffset + i * sizeof(IMAGE_SECTION_HEADER), &sh)) {
            *error = L"not a PE image (truncated section table)";
            return false;
        }
        sections.push_back({sh.VirtualAddress, sh.Misc.VirtualSize, sh.PointerToRawData, sh.SizeOfRawData});
    }
    if (!ReadExports(view, sections, exportDir, &info->exports)) {
        *error = L"damaged export table";
        return false;
    }
    return true;
}

bool ReadPeImage(const std::wstring& path, PeImageInfo* info, std::wstring* error) {
    // Without FILE_SHARE_WRITE the open fails while another process has the file open for writing,
    // and nobody can start writing during the read.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = L"cannot open the file (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    std::vector<unsigned char> bytes;
    LARGE_INTEGER size = {};
    // The 256 MiB limit bounds the allocation and keeps the size within the DWORD that ReadFile
    // takes.
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart <= 256LL * 1024 * 1024;
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // An empty file skips the read and is rejected by ParsePeImage for its missing MZ header.
        // A short read counts as failure.
        ok = bytes.empty() || (ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) &&
                               got == bytes.size());
    }
    CloseHandle(h);
    if (!ok) {
        *error = L"cannot read the file";
        return false;
    }
    return ParsePeImage(bytes, info, error);
}

}  // namespace talvorn::tools
