#include "scripting/PrivateGroup.h"

#include <oleauto.h>

#include <memory>
#include <new>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "scripting/ErrorDescription.h"

namespace talvorn_script {

using talvorn::ComPtr;
using talvorn::ScopedBstr;
using talvorn::ScopedSafeArray;
using talvorn::ScopedSafeArrayLock;
using talvorn::ScopedVariant;

const wchar_t kPrivateGroupName[] = L"TALVORN.ScriptCompanion";

namespace {

// Update rate of the private group while a cache read keeps it active.
const LONG kPrivateUpdateRate = 1000;

struct Table {
    Table() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    // Keyed by the server object's identity (its IUnknown), which is held
    // without a reference: only the group is kept.
    std::unordered_map<IUnknown*, std::unique_ptr<PrivateGroup>> groups;
};

Table& TheTable() {
    // Never destroyed: the last companion object empties it while COM is
    // still up; nothing may be released at process exit.
    static Table* table = new Table();
    return *table;
}

class Locked {
public:
    explicit Locked(Table& t) : m_t(t) { EnterCriticalSection(&m_t.lock); }
    ~Locked() { LeaveCriticalSection(&m_t.lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Table& m_t;
};

SAFEARRAY* Vector(VARTYPE vt, size_t n) { return SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n)); }

}  // namespace

PrivateGroup::~PrivateGroup() = default;

bool PrivateGroup::Connected() const {
    LONG handle = 0;
    return m_state && SUCCEEDED(m_state->get_ServerHandle(&handle));
}

HRESULT PrivateGroup::Attach(IDispatch* group) {
    if (FAILED(group->QueryInterface(IID_IOPCItemMgtDisp, m_mgt.put_void())) ||
        FAILED(group->QueryInterface(IID_IOPCSyncIODisp, m_sync.put_void())) ||
        FAILED(group->QueryInterface(IID_IOPCGroupStateMgtDisp, m_state.put_void())))
        return Fail(E_FAIL, L"the private group does not have the group interfaces");
    VARIANT_BOOL active = VARIANT_FALSE;
    if (SUCCEEDED(m_state->get_Active(&active))) m_active = active != VARIANT_FALSE;
    return S_OK;
}

// A group of the private name that is there already (a companion before
// this one made it): its items are known again by their IDs.
HRESULT PrivateGroup::FindExistingItems() {
    ComPtr<IUnknown> unknown;
    ComPtr<IEnumVARIANT> items;
    if (FAILED(m_mgt->get__NewEnum(unknown.put())) || !unknown ||
        FAILED(unknown->QueryInterface(IID_IEnumVARIANT, items.put_void())))
        return S_OK;   // nothing to find again: items are added anew
    for (;;) {
        ScopedVariant v;
        ULONG got = 0;
        if (items->Next(1, v.put(), &got) != S_OK || got != 1) break;
        ComPtr<IOPCItemDisp> item;
        if (v.get()->vt != VT_DISPATCH || !v.get()->pdispVal ||
            FAILED(v.get()->pdispVal->QueryInterface(IID_IOPCItemDisp, item.put_void())))
            continue;
        ScopedBstr id;
        PrivateItem entry;
        if (SUCCEEDED(item->get_ItemID(id.put())) && id.get() && SUCCEEDED(item->get_ServerHandle(&entry.serverHandle)))
            m_items.emplace(std::wstring(id.get()), entry);
    }
    return S_OK;
}

HRESULT PrivateGroup::Of(IOPCServerDisp* server, PrivateGroup** out) {
    *out = nullptr;
    ComPtr<IUnknown> identity;
    if (FAILED(server->QueryInterface(IID_IUnknown, identity.put_void())))
        return Fail(E_INVALIDARG, L"the server argument is not a TALVORN server object");
    Table& table = TheTable();
    Locked lock(table);
    // Entries whose group was disconnected (their server object went, or
    // the script removed the group) are of no use to anyone.
    for (auto it = table.groups.begin(); it != table.groups.end();)
        it = it->second->Connected() ? std::next(it) : table.groups.erase(it);
    auto found = table.groups.find(identity.get());
    if (found != table.groups.end()) {
        *out = found->second.get();
        return S_OK;
    }
    std::unique_ptr<PrivateGroup> made(new (std::nothrow) PrivateGroup());
    if (!made) return Fail(E_OUTOFMEMORY, L"out of memory");
    ScopedBstr name(kPrivateGroupName);
    ComPtr<IDispatch> group;
    HRESULT hr = server->GetGroupByName(name.get(), group.put());
    if (SUCCEEDED(hr) && group) {
        hr = made->Attach(group.get());
        if (SUCCEEDED(hr) && made->Connected()) {
            made->FindExistingItems();
        } else {
            made.reset(new (std::nothrow) PrivateGroup());
            if (!made) return Fail(E_OUTOFMEMORY, L"out of memory");
            group.reset();
        }
    }
    if (!group) {
        // Inactive until a cache read needs it: no subscription traffic for
        // reads and writes that go to the device.
        LONG serverHandle = 0, revised = 0;
        ScopedVariant bias;
        hr = server->AddGroup(name.get(), VARIANT_FALSE, kPrivateUpdateRate, 0, nullptr, 0, &serverHandle, &revised,
                              bias.get(), group.put());
        if (FAILED(hr)) return hr;   // the server object's own error object stays
        if (!group) return Fail(E_FAIL, L"the server object made no private group");
        hr = made->Attach(group.get());
        if (FAILED(hr)) return hr;
    }
    *out = made.get();
    table.groups.emplace(identity.get(), std::move(made));
    return S_OK;
}

void PrivateGroup::ReleaseAll() {
    Table& table = TheTable();
    std::unordered_map<IUnknown*, std::unique_ptr<PrivateGroup>> gone;
    {
        Locked lock(table);
        gone.swap(table.groups);
    }
    // Released outside the lock: a group's release may call out of process.
}

HRESULT PrivateGroup::Activate() {
    if (m_active) return S_OK;
    HRESULT hr = m_state->put_Active(VARIANT_TRUE);
    if (FAILED(hr)) return hr;
    m_active = true;
    return S_OK;
}

HRESULT PrivateGroup::Items(const std::vector<std::wstring>& ids, std::vector<PrivateItem>* items) {
    items->clear();
    items->reserve(ids.size());
    // IDs not seen yet, each once; known ones answered on the way.
    std::vector<const std::wstring*> fresh;
    std::vector<size_t> unknown;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto known = m_items.find(ids[i]);
        items->push_back(known != m_items.end() ? known->second : PrivateItem());
        if (known == m_items.end()) unknown.push_back(i);
    }
    if (!unknown.empty()) {
        std::unordered_map<std::wstring, bool> asked;
        for (size_t i : unknown)
            if (asked.emplace(ids[i], true).second) fresh.push_back(&ids[i]);
    }
    if (!fresh.empty()) {
        const size_t n = fresh.size();
        ScopedSafeArray idArray(Vector(VT_BSTR, n)), actives(Vector(VT_BOOL, n)), clients(Vector(VT_I4, n));
        ScopedSafeArray handles(Vector(VT_I4, n)), errors(Vector(VT_I4, n)), objects(Vector(VT_DISPATCH, n));
        if (!idArray.get() || !actives.get() || !clients.get() || !handles.get() || !errors.get() || !objects.get())
            return Fail(E_OUTOFMEMORY, L"out of memory");
        {
            ScopedSafeArrayLock<BSTR> idData(idArray.get());
            ScopedSafeArrayLock<VARIANT_BOOL> activeData(actives.get());
            if (!idData || !activeData) return Fail(E_OUTOFMEMORY, L"out of memory");
            for (size_t i = 0; i < n; ++i) {
                idData[i] = SysAllocStringLen(fresh[i]->c_str(), static_cast<UINT>(fresh[i]->size()));
                if (!idData[i]) return Fail(E_OUTOFMEMORY, L"out of memory");
                activeData[i] = VARIANT_TRUE;
            }
        }
        VARIANT idArg, activeArg, clientArg, handleArg, errorArg, objectArg, omitted;
        idArg.vt = VT_ARRAY | VT_BSTR;
        idArg.parray = idArray.get();
        activeArg.vt = VT_ARRAY | VT_BOOL;
        activeArg.parray = actives.get();
        clientArg.vt = VT_ARRAY | VT_I4;
        clientArg.parray = clients.get();
        SAFEARRAY* handlesPtr = handles.get();
        SAFEARRAY* errorsPtr = errors.get();
        SAFEARRAY* objectsPtr = objects.get();
        handleArg.vt = VT_ARRAY | VT_BYREF | VT_I4;
        handleArg.pparray = &handlesPtr;
        errorArg.vt = VT_ARRAY | VT_BYREF | VT_I4;
        errorArg.pparray = &errorsPtr;
        objectArg.vt = VT_ARRAY | VT_BYREF | VT_DISPATCH;
        objectArg.pparray = &objectsPtr;
        omitted.vt = VT_ERROR;
        omitted.scode = DISP_E_PARAMNOTFOUND;
        VARIANT omittedOut1 = omitted, omittedOut2 = omitted;
        HRESULT hr = m_mgt->AddItems(static_cast<LONG>(n), idArg, activeArg, clientArg, &handleArg, &errorArg,
                                     &objectArg, omitted, omitted, 0, &omittedOut1, &omittedOut2);
        if (FAILED(hr)) return hr;   // the group's own error object stays
        ScopedSafeArrayLock<LONG> handleData(handles.get()), errorData(errors.get());
        if (!handleData || !errorData) return Fail(E_OUTOFMEMORY, L"out of memory");
        for (size_t i = 0; i < n; ++i) {
            PrivateItem entry;
            entry.error = static_cast<HRESULT>(errorData[i]);
            if (SUCCEEDED(entry.error)) entry.serverHandle = handleData[i];
            m_items[*fresh[i]] = entry;
        }
    }
    for (size_t i : unknown) (*items)[i] = m_items[ids[i]];
    return S_OK;
}

}  // namespace talvorn_script
