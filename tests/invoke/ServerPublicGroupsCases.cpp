// The late-bound cases of IOPCServerPublicGroupsDisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

CaseRows ServerPublicGroupsCases() {
    return {
        {Key(L"IOPCServerPublicGroupsDisp", L"GetPublicGroupByName", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0), t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCServerPublicGroupsDisp", L"RemovePublicGroup", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0), t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},

    };
}

}  // namespace talvorn::test::invoke
