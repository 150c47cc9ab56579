// The identifiers the registration tool writes, as the registry spells them:
// what the tests look for under the classes root in either registry view.
// Plain constants; nothing is owned.
#pragma once

namespace talvorn::testing {

// TALVORN's class; its type library is registered under the same GUID.
inline constexpr wchar_t kClsid[] = L"{3784CDD9-8BD1-4797-817B-32E9A687FA8C}";
inline constexpr wchar_t kSimClsid[] = L"{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}";
inline constexpr wchar_t kProxyIid[] = L"{39C13A4D-011E-11D0-9675-0020AFD8ADB3}";   // IOPCServer, also the proxy's class
inline constexpr wchar_t kServerDispIid[] = L"{39C13A57-011E-11D0-9675-0020AFD8ADB3}";

}  // namespace talvorn::testing
