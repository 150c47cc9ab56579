// WScript.Arguments: a read-only collection of the script's command-line
// arguments. Item(i) is the default member (so `Arguments(0)` works), Count
// and Length give the size, and _NewEnum (DISPID_NEWENUM) gives VBScript's
// For Each and JScript's Enumerator an IEnumVARIANT of strings.
// Ownership: reference counted; holds its strings by value.
// Threading: the script thread only.
#pragma once
#include <string>
#include <vector>

#include "tools/scripthost/Dispatch.h"

namespace talvorn::tools {

class ArgumentsObject : public DispatchObject {
public:
    static ArgumentsObject* Create(const std::vector<std::wstring>& items) { return new ArgumentsObject(items); }

protected:
    const std::vector<Member>& Members() const override;
    HRESULT Call(DISPID id, WORD flags, const std::vector<VARIANT*>& args, VARIANT* put, VARIANT* result,
                 EXCEPINFO* excep) override;

private:
    explicit ArgumentsObject(const std::vector<std::wstring>& items) : m_items(items) {}
    std::vector<std::wstring> m_items;
};

}  // namespace talvorn::tools
