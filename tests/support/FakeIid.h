// Ordering of interface identifiers, for the sets of refused interfaces.
#pragma once
#include <windows.h>

#include <cstring>

namespace talvorn::test {

struct IidLess {
    bool operator()(const IID& a, const IID& b) const { return memcmp(&a, &b, sizeof(IID)) < 0; }
};

}  // namespace talvorn::test
