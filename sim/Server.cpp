// SimServer: IOPCServer and IOPCServerPublicGroups.
#include "Server.h"

#include <cmath>

#include "AddressSpace.h"
#include "Clock.h"
#include "Enumerators.h"
#include "Group.h"

namespace talvorn::sim {

SimServer::SimServer() : m_connection(std::make_shared<Connection>()) {
    AttachTo(m_connection);
    // Made inside the client's CreateInstance call: that client's process
    // is the one to watch.
    m_connection->WatchCallingProcess();
}

// Close is called explicitly because dropping m_connection need not end the Connection: the base
// class and the group enumerators are given the same shared pointer.
SimServer::~SimServer() {
    // The client let go of the server: its groups go too.
    m_connection->Close();
}

STDMETHODIMP SimServer::QueryInterface(REFIID riid, void** ppv) {
    return Guarded([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Each interface base brings its own IUnknown, but COM compares objects by that pointer,
        // so IUnknown must always come from the same base. Identity() uses IOPCServer too; change
        // both together.
        if (riid == IID_IUnknown || riid == IID_IOPCServer) *ppv = static_cast<IOPCServer*>(this);
        else if (riid == IID_IOPCBrowseServerAddressSpace) *ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
        else if (riid == IID_IOPCServerPublicGroups) *ppv = static_cast<IOPCServerPublicGroups*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    });
}

// Checks the arguments, adds a group to the connection and then asks it for the interface the
// client wants. The handle and the revised rate stay 0 until both steps have succeeded, so a
// failed call hands out nothing usable.
STDMETHODIMP SimServer::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                 LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                                 DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (ppUnk) *ppUnk = nullptr;
        if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_INVALIDARG;
        *phServerGroup = 0;
        *pRevisedUpdateRate = 0;
        // Written as a negated range test so that a NaN, for which every comparison is false, is
        // refused as well.
        if (pPercentDeadband && !(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f)) return E_INVALIDARG;
        GroupParams params;
        params.name = szName ? szName : L"";
        params.active = bActive != FALSE;
        params.updateRate = ReviseUpdateRate(dwRequestedUpdateRate);
        params.hClientGroup = hClientGroup;
        if (pTimeBias) {
            params.timeBias = *pTimeBias;
        } else {
            // No bias given: the server's own time zone.
            TIME_ZONE_INFORMATION tz;
            // Bias is UTC minus local time in minutes, without the daylight saving part: -60 for a
            // zone one hour ahead of UTC.
            params.timeBias = GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID ? 0 : tz.Bias;
        }
        params.deadband = pPercentDeadband ? *pPercentDeadband : 0.0f;
        params.lcid = dwLCID;
        // Kept aside because params is moved into the connection below and must not be read
        // afterwards.
        const DWORD revised = params.updateRate;
        ComPtr<SimGroup> group;
        HRESULT hr = m_connection->AddGroup(std::move(params), nullptr, &group);
        if (FAILED(hr)) return hr;
        hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) {
            // The group is already in the connection at this point. Without this it would live on
            // there although the client got neither a pointer nor a handle to remove it with.
            m_connection->RemoveGroup(group->core()->ServerHandle(), TRUE);
            return hr;
        }
        *phServerGroup = group->core()->ServerHandle();
        *pRevisedUpdateRate = revised;
        // A changed rate is still a success: if a request for 10 were revised to 100, the client
        // would get its group, 100 in *pRevisedUpdateRate and OPC_S_UNSUPPORTEDRATE. Callers must
        // test with FAILED, not against S_OK.
        return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
    });
}

STDMETHODIMP SimServer::GetErrorString(HRESULT dwError, LCID, LPWSTR* ppString) {
    return Guarded([&] {
        if (!ppString) return E_INVALIDARG;
        *ppString = nullptr;
        // Every locale gets the English text.
        bool known = false;
        const std::wstring text = ErrorText(dwError, &known);
        // An unknown code is an argument error, and *ppString stays null.
        if (!known) return E_INVALIDARG;
        *ppString = TaskString(text);
        return *ppString ? S_OK : E_OUTOFMEMORY;
    });
}

STDMETHODIMP SimServer::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&] {
        if (!ppUnk) return E_INVALIDARG;
        *ppUnk = nullptr;
        if (!szName) return E_INVALIDARG;
        // The local reference keeps the group alive between the lookup and QueryInterface, even if
        // another thread removes it meanwhile. An unknown name is answered with E_INVALIDARG.
        ComPtr<SimGroup> group = m_connection->FindGroup(szName);
        if (!group) return E_INVALIDARG;
        return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    });
}

STDMETHODIMP SimServer::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    return Guarded([&] {
        if (!ppServerStatus) return E_INVALIDARG;
        *ppServerStatus = nullptr;
        // The structure belongs to this local holder until release() passes it to the client.
        // Every early return therefore leaves *ppServerStatus null.
        TaskMem<OPCSERVERSTATUS> status;
        if (!status.Allocate(1)) return E_OUTOFMEMORY;
        status[0].ftStartTime = Clock::StartTime();
        status[0].ftCurrentTime = Clock::ToFileTime(Clock::Now());
        status[0].ftLastUpdateTime = m_connection->LastUpdate();
        status[0].dwServerState = OPC_STATUS_RUNNING;
        status[0].dwGroupCount = m_connection->GroupCount();
        status[0].dwBandWidth = 0xFFFFFFFF;  // not measured
        status[0].wMajorVersion = kVersionMajor;
        status[0].wMinorVersion = kVersionMinor;
        status[0].wBuildNumber = kVersionBuild;
        status[0].szVendorInfo = TaskString(L"TALVORN Simulation OPC DA 1.0 Server");
        if (!status[0].szVendorInfo) return E_OUTOFMEMORY;
        *ppServerStatus = status.release();
        return S_OK;
    });
}

STDMETHODIMP SimServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    return Guarded([&] { return m_connection->RemoveGroup(hServerGroup, bForce); });
}

STDMETHODIMP SimServer::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!ppUnk) return E_INVALIDARG;
        *ppUnk = nullptr;
        // The range test relies on the scope constants being consecutive, from
        // OPC_ENUM_PRIVATE_CONNECTIONS (1) to OPC_ENUM_ALL (6).
        if (dwScope < OPC_ENUM_PRIVATE_CONNECTIONS || dwScope > OPC_ENUM_ALL) return E_INVALIDARG;
        if (riid != IID_IEnumString && riid != IID_IEnumUnknown) return E_NOINTERFACE;
        // Every group is private and connected to its client.
        const bool wantsPrivate = dwScope != OPC_ENUM_PUBLIC_CONNECTIONS && dwScope != OPC_ENUM_PUBLIC;
        // A copy of the group list, so the enumerator shows the groups as they were at this call.
        // The decltype expression makes an empty list of the same type for the two purely public
        // scopes.
        auto groups = wantsPrivate ? m_connection->Groups() : decltype(m_connection->Groups()){};
        const bool empty = groups.empty();
        HRESULT hr;
        if (riid == IID_IEnumString) {
            std::vector<std::wstring> names;
            for (auto& [name, g] : groups) names.push_back(name);
            IEnumString* e = nullptr;
            hr = CreateStringEnum(std::move(names), m_connection, &e);
            *ppUnk = e;
        } else {
            std::vector<ComPtr<IUnknown>> objects;
            for (auto& [name, g] : groups) objects.emplace_back(g->Identity());
            IEnumUnknown* e = nullptr;
            hr = CreateUnknownEnum(std::move(objects), m_connection, &e);
            *ppUnk = e;
        }
        if (FAILED(hr)) return hr;
        // An empty list still yields a valid enumerator; S_FALSE only tells the client that there
        // is nothing in it. The public scopes always end here with S_FALSE unless creating the
        // enumerator failed.
        return empty ? S_FALSE : S_OK;
    });
}

STDMETHODIMP SimServer::GetPublicGroupByName(LPCWSTR szName, REFIID, LPUNKNOWN* ppUnk) {
    return Guarded([&]() -> HRESULT {
        if (!ppUnk) return E_INVALIDARG;
        *ppUnk = nullptr;
        if (!szName) return E_INVALIDARG;
        // With no public groups, no name can match, so a well-formed request is answered without a
        // lookup.
        return OPC_E_NOTFOUND;
    });
}

STDMETHODIMP SimServer::RemovePublicGroup(OPCHANDLE, BOOL) {
    // No handle can denote a public group, so each one is invalid.
    return Guarded([&]() -> HRESULT { return E_INVALIDARG; });
}

}  // namespace talvorn::sim
