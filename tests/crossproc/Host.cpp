// The cross-process host: a local server that serves the fake OPC server
// under its own class, programmed with the values of CrossProcessData.h.
// COM starts it for the first activation (with -Embedding); it lives while
// any fake object it made is alive and ends a few seconds after the last one
// went (or after a minute if nobody ever connects), so that it never
// outlives the test program by long. It shows nothing and prints nothing.
#include <windows.h>
#include <objbase.h>

#include "CrossProcessData.h"
#include "support/FakeDescribe.h"
#include "support/FakeOpcRegistration.h"

namespace {

using talvorn::test::FakeOpcGroup;
using talvorn::test::FakeOpcServer;
using talvorn::test::OwnedVariant;

std::wstring Wide(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

void ProgramGroup(FakeOpcGroup& g) {
    g.itemRules[crossproc::kBadItem].error = OPC_E_UNKNOWNITEMID;

    auto& text = g.itemRules[crossproc::kTextItem];
    text.canonicalType = VT_BSTR;
    text.accessRights = OPC_READABLE;
    text.value = OwnedVariant::Str(crossproc::kTextValue);
    text.quality = crossproc::kTextQuality;
    text.timeStamp = crossproc::ItemTimeStamp();

    auto& array = g.itemRules[crossproc::kArrayItem];
    array.canonicalType = VT_ARRAY | VT_I2;
    array.value = OwnedVariant::Array(VT_I2, crossproc::kArrayValue.data(),
                                      static_cast<ULONG>(crossproc::kArrayValue.size()), crossproc::kArrayLowerBound);
    array.quality = crossproc::kArrayQuality;
    array.timeStamp = crossproc::ItemTimeStamp();
}

void ProgramServer(talvorn::test::FakeOpcRegistration& reg, FakeOpcServer& s) {
    s.getStatus.status.vendor = std::wstring(crossproc::kVendorPrefix) + L" pid " + std::to_wstring(GetCurrentProcessId());
    s.getStatus.status.wMajorVersion = crossproc::kMajor;
    s.getStatus.status.wMinorVersion = crossproc::kMinor;
    s.getStatus.status.wBuildNumber = crossproc::kBuild;
    s.browseOPCItemIDs.strings = crossproc::kBrowseStrings;
    s.onNewGroup = ProgramGroup;
    // The echo is filled in while the call runs, from what the log holds.
    FakeOpcServer* server = &s;
    reg.Hook("IOPCServer::GetErrorString", [&reg, server](const talvorn::test::FakeCall&) {
        std::vector<talvorn::test::FakeCall> adds = reg.Log().CallsNamed("IOPCItemMgt::AddItems");
        server->getErrorString.texts[crossproc::kEchoLastAddItems] =
            adds.empty() ? std::wstring(L"no AddItems") : Wide(adds.back().Text());
    });
}

}  // namespace

int main() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    int rc = 0;
    {
        talvorn::test::FakeOpcRegistration reg(crossproc::kHostClsid);
        if (FAILED(reg.RegisterResult())) return 2;
        reg.onCreate = [&reg](FakeOpcServer& s) { ProgramServer(reg, s); };

        const DWORD start = GetTickCount();
        DWORD lastBusy = start;
        bool served = false;
        for (;;) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 200, QS_ALLINPUT);
            MSG msg;
            bool quit = false;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) quit = true;
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (quit) break;
            const DWORD now = GetTickCount();
            if (talvorn::test::FakeLiveObjectCount() > 0) {
                served = true;
                lastBusy = now;
                continue;
            }
            if ((served && now - lastBusy > 3000) || (!served && now - start > 60000)) break;
        }
    }
    CoUninitialize();
    return rc;
}
