// SimServer: the object a client gets from the class factory, one per
// connection: IOPCServer (status, groups, error texts),
// IOPCBrowseServerAddressSpace (a hierarchical namespace) and
// IOPCServerPublicGroups (this server has no public groups).
// Threading: called on any RPC thread; its state lives in the shared
// Connection, which guards it.
#pragma once
#include <windows.h>

#include <memory>

#include "Connection.h"
#include "Objects.h"
#include "opcda.h"

namespace talvorn::sim {

class SimServer final : public IOPCServer,
                        public IOPCBrowseServerAddressSpace,
                        public IOPCServerPublicGroups,
                        public ObjectBase {
public:
    SimServer();
    ~SimServer() override;
    IUnknown* Identity() override { return static_cast<IOPCServer*>(this); }
    SIM_IUNKNOWN_DECL

    // IOPCServer
    STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                          LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                          DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override;
    STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override;
    // IOPCBrowseServerAddressSpace
    STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                  VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                  LPENUMSTRING* ppIEnumString) override;
    STDMETHODIMP GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    STDMETHODIMP BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override;
    // IOPCServerPublicGroups
    STDMETHODIMP GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    STDMETHODIMP RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override;

private:
    const std::shared_ptr<Connection> m_connection;
};

// Text for an OPC or system HRESULT, or null for a code this server does
// not know (GetErrorString then answers E_INVALIDARG).
std::wstring ErrorText(HRESULT hr, bool* known);

// Major, minor and build number reported by GetStatus.
constexpr WORD kVersionMajor = 1, kVersionMinor = 0, kVersionBuild = 1;

}  // namespace talvorn::sim
