// talvorn-typelib-doc: writes the reference of a type library as Markdown,
// straight from the type information the automation clients see, so the
// documented object model cannot drift from the shipped one. With
// --constants it writes the library's enumerations instead, as a file of
// constants a VBScript or JScript script loads (scripts cannot read a type
// library themselves), so those cannot drift either.
//
//   talvorn-typelib-doc.exe <module with an embedded type library> [<output.md>]
//   talvorn-typelib-doc.exe --constants vbscript|jscript <module> [<output>]
//
// Without an output file the text goes to stdout.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring TypeName(ITypeInfo* ti, const TYPEDESC& td) {
    switch (td.vt) {
        case VT_PTR: return TypeName(ti, *td.lptdesc) + L"*";
        case VT_SAFEARRAY: return L"SAFEARRAY(" + TypeName(ti, *td.lptdesc) + L")";
        case VT_USERDEFINED: {
            ITypeInfo* ref = nullptr;
            std::wstring name = L"?";
            if (SUCCEEDED(ti->GetRefTypeInfo(td.hreftype, &ref)) && ref) {
                BSTR b = nullptr;
                if (SUCCEEDED(ref->GetDocumentation(MEMBERID_NIL, &b, nullptr, nullptr, nullptr)) && b) {
                    name = b;
                    SysFreeString(b);
                }
                ref->Release();
            }
            return name;
        }
        case VT_I2: return L"short";
        case VT_I4: return L"long";
        case VT_R4: return L"float";
        case VT_R8: return L"double";
        case VT_BSTR: return L"BSTR";
        case VT_BOOL: return L"VARIANT_BOOL";
        case VT_VARIANT: return L"VARIANT";
        case VT_DATE: return L"DATE";
        case VT_DISPATCH: return L"IDispatch*";
        case VT_UNKNOWN: return L"IUnknown*";
        case VT_HRESULT: return L"HRESULT";
        case VT_VOID: return L"void";
        case VT_INT: return L"int";
        case VT_UI4: return L"unsigned long";
        default: return L"vt" + std::to_wstring(td.vt);
    }
}

std::wstring Doc(ITypeInfo* ti, MEMBERID id) {
    BSTR help = nullptr;
    std::wstring out;
    if (SUCCEEDED(ti->GetDocumentation(id, nullptr, &help, nullptr, nullptr)) && help) {
        out = help;
        SysFreeString(help);
    }
    return out;
}

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

void DescribeInterface(ITypeInfo* ti, std::wstring* out) {
    TYPEATTR* attr = nullptr;
    if (FAILED(ti->GetTypeAttr(&attr))) return;
    BSTR name = nullptr;
    ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    wchar_t iid[64];
    StringFromGUID2(attr->guid, iid, 64);
    *out += L"## " + std::wstring(name ? name : L"?") + L"\n\n";
    *out += L"Interface identifier " + std::wstring(iid) + L". " + Doc(ti, MEMBERID_NIL) + L"\n\n";
    *out += L"| slot | member | kind | arguments | result | description |\n|---|---|---|---|---|---|\n";
    for (UINT f = 0; f < attr->cFuncs; ++f) {
        FUNCDESC* fd = nullptr;
        if (FAILED(ti->GetFuncDesc(f, &fd))) continue;
        if (fd->oVft < static_cast<SHORT>(7 * sizeof(void*))) {   // IUnknown and IDispatch
            ti->ReleaseFuncDesc(fd);
            continue;
        }
        std::vector<BSTR> names(static_cast<size_t>(fd->cParams) + 1, nullptr);
        UINT got = 0;
        ti->GetNames(fd->memid, names.data(), static_cast<UINT>(names.size()), &got);
        std::wstring kind = fd->invkind == INVOKE_PROPERTYGET ? L"property get"
                          : fd->invkind == INVOKE_PROPERTYPUT ? L"property put"
                          : fd->invkind == INVOKE_PROPERTYPUTREF ? L"property putref" : L"method";
        std::wstring args, result = L"HRESULT";
        for (SHORT p = 0; p < fd->cParams; ++p) {
            const ELEMDESC& ed = fd->lprgelemdescParam[p];
            USHORT flags = ed.paramdesc.wParamFlags;
            std::wstring pname = (static_cast<UINT>(p) + 1 < got && names[p + 1]) ? names[p + 1] : L"value";
            std::wstring type = TypeName(ti, ed.tdesc);
            if (flags & PARAMFLAG_FRETVAL) {
                if (!type.empty() && type.back() == L'*') type.pop_back();   // the value, not its address
                result = type + L" (" + pname + L")";
                continue;
            }
            std::wstring dir = (flags & PARAMFLAG_FIN) && (flags & PARAMFLAG_FOUT) ? L"in/out "
                             : (flags & PARAMFLAG_FOUT) ? L"out " : L"";
            std::wstring opt = (flags & PARAMFLAG_FOPT) ? L" (optional)" : L"";
            if (!args.empty()) args += L", ";
            args += dir + type + L" " + pname + opt;
        }
        wchar_t slot[16];
        swprintf(slot, 16, L"%u", static_cast<unsigned>(fd->oVft / sizeof(void*)));
        *out += L"| " + std::wstring(slot) + L" | `" + std::wstring(names[0] ? names[0] : L"?") + L"` | " + kind +
                L" | " + (args.empty() ? L"none" : args) + L" | " + result + L" | " + Doc(ti, fd->memid) + L" |\n";
        for (BSTR b : names)
            if (b) SysFreeString(b);
        ti->ReleaseFuncDesc(fd);
    }
    *out += L"\n";
    if (name) SysFreeString(name);
    ti->ReleaseTypeAttr(attr);
}

struct Constant {
    std::wstring name;
    LONG value;
};

// The members of an enumeration, in declaration order.
std::vector<Constant> EnumConstants(ITypeInfo* ti) {
    std::vector<Constant> out;
    TYPEATTR* attr = nullptr;
    if (FAILED(ti->GetTypeAttr(&attr))) return out;
    for (UINT v = 0; v < attr->cVars; ++v) {
        VARDESC* vd = nullptr;
        if (FAILED(ti->GetVarDesc(v, &vd))) continue;
        BSTR name = nullptr;
        UINT got = 0;
        ti->GetNames(vd->memid, &name, 1, &got);
        VARIANT value;
        VariantInit(&value);
        if (vd->varkind == VAR_CONST && vd->lpvarValue &&
            SUCCEEDED(VariantChangeType(&value, vd->lpvarValue, 0, VT_I4)) && name)
            out.push_back({name, value.lVal});
        if (name) SysFreeString(name);
        ti->ReleaseVarDesc(vd);
    }
    ti->ReleaseTypeAttr(attr);
    return out;
}

std::wstring Hex(LONG value) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%lX", static_cast<unsigned long>(value));
    return text;
}

std::wstring TypeInfoName(ITypeInfo* ti) {
    BSTR name = nullptr;
    std::wstring out = L"?";
    if (SUCCEEDED(ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)) && name) {
        out = name;
        SysFreeString(name);
    }
    return out;
}

void DescribeEnum(ITypeInfo* ti, std::wstring* out) {
    *out += L"## " + TypeInfoName(ti) + L"\n\n";
    *out += L"Enumeration. " + Doc(ti, MEMBERID_NIL) + L"\n\n";
    *out += L"| constant | value | hex |\n|---|---|---|\n";
    for (const Constant& c : EnumConstants(ti))
        *out += L"| `" + c.name + L"` | " + std::to_wstring(c.value) + L" | " + Hex(c.value) + L" |\n";
    *out += L"\n";
}

// One script file with every enumeration of the library: VBScript Const
// statements or JScript var statements, to be run before a script in its
// global scope (our host's --include, ExecuteGlobal, eval). Values are written signed, as a script sees
// an HRESULT in Err.Number or e.number.
std::wstring ScriptConstants(ITypeLib* lib, bool vbscript) {
    const std::wstring note = vbscript ? L"' " : L"// ";
    std::wstring out = note + L"Constants of the TALVORN type library, generated by talvorn-typelib-doc; do not edit.\r\n" +
                       note + L"Run a script with it: talvorn-script.exe --include TalvornConstants" +
                       (vbscript ? L".vbs my.vbs\r\n' (another host: ExecuteGlobal the file's text at the top of the script)"
                                 : L".js my.js\r\n// (another host: eval the file's text at the top level of the script)") +
                       L"\r\n";
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_ENUM) continue;
        ITypeInfo* ti = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &ti))) continue;
        out += L"\r\n" + note + TypeInfoName(ti) + L": " + Doc(ti, MEMBERID_NIL) + L"\r\n";
        for (const Constant& c : EnumConstants(ti)) {
            const std::wstring value = std::to_wstring(c.value);
            out += vbscript ? L"Const " + c.name + L" = " + value + L"   ' " + Hex(c.value) + L"\r\n"
                            : L"var " + c.name + L" = " + value + L";   // " + Hex(c.value) + L"\r\n";
        }
        ti->Release();
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // --constants vbscript|jscript: the script form of the enumerations.
    int language = 0;   // 0 reference, 1 VBScript, 2 JScript
    if (argc >= 3 && wcscmp(argv[1], L"--constants") == 0) {
        language = _wcsicmp(argv[2], L"vbscript") == 0 ? 1 : _wcsicmp(argv[2], L"jscript") == 0 ? 2 : -1;
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || language < 0) {
        fwprintf(stderr, L"usage: talvorn-typelib-doc [--constants vbscript|jscript] <module> [<output>]\n");
        return 2;
    }
    CoInitialize(nullptr);
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(argv[1], REGKIND_NONE, &lib);
    if (FAILED(hr) || !lib) {
        fwprintf(stderr, L"cannot load a type library from %ls (0x%08lX)\n", argv[1], static_cast<unsigned long>(hr));
        return 1;
    }
    BSTR libName = nullptr, libHelp = nullptr;
    lib->GetDocumentation(-1, &libName, &libHelp, nullptr, nullptr);
    std::wstring constants;
    bool anyConstants = false;
    std::wstring out = L"# " + std::wstring(libHelp ? libHelp : L"") + L" (" + std::wstring(libName ? libName : L"") +
                       L")\n\nGenerated from the type library by talvorn-typelib-doc; do not edit.\n"
                       L"Slots count from 0 (QueryInterface); 7 is the first member after IDispatch. "
                       L"Through IDispatch::Invoke, a failing HRESULT arrives as an automation error with that code.\n\n";
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (FAILED(lib->GetTypeInfoType(i, &kind))) continue;
        ITypeInfo* ti = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &ti))) continue;
        if (kind == TKIND_DISPATCH) {
            // The vtable view of a dual interface carries the slots.
            HREFTYPE ref;
            ITypeInfo* vt = nullptr;
            if (SUCCEEDED(ti->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(ti->GetRefTypeInfo(ref, &vt)) && vt) {
                DescribeInterface(vt, &out);
                vt->Release();
            }
        } else if (kind == TKIND_INTERFACE) {
            TYPEATTR* attr = nullptr;
            bool dual = SUCCEEDED(ti->GetTypeAttr(&attr)) && (attr->wTypeFlags & TYPEFLAG_FDUAL);
            if (attr) ti->ReleaseTypeAttr(attr);
            if (!dual) DescribeInterface(ti, &out);   // duals are described through their dispatch view
        } else if (kind == TKIND_ENUM) {
            if (!anyConstants)
                constants += L"# Constants\n\nThe enumerations of the library: named values of the members' "
                             L"numeric arguments and results.\n\n";
            anyConstants = true;
            DescribeEnum(ti, &constants);
        }
        ti->Release();
    }
    out += constants;
    if (language != 0) out = ScriptConstants(lib, language == 1);
    if (libName) SysFreeString(libName);
    if (libHelp) SysFreeString(libHelp);
    lib->Release();
    std::string text = Utf8(out);
    if (argc >= 3) {
        FILE* f = _wfopen(argv[2], L"wb");
        if (!f) {
            fwprintf(stderr, L"cannot write %ls\n", argv[2]);
            return 1;
        }
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    } else {
        fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}
