// The late-bound cases of IOPCPublicGroupStateMgtDisp: what each member must give when
// a client calls it by name through IDispatch::Invoke.
#include "InvokeCases.h"

namespace talvorn::test::invoke {

CaseRows PublicGroupStateMgtCases() {
    return {
        {Key(L"IOPCPublicGroupStateMgtDisp", L"GetState", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCPublicGroupStateMgtDisp", L"MoveToPublic", ex::INVOKE_FUNC),
         {Nothing, None, [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},

    };
}

}  // namespace talvorn::test::invoke
