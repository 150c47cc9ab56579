/*
 * Each function registers its format name once, through a function-local static, and returns that
 * same result afterwards.
 */
#include "notify/StreamFormats.h"

namespace talvorn {

UINT DataTimeFormat() {
    static const UINT format = RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME");
    return format;
}

UINT WriteCompleteFormat() {
    static const UINT format = RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE");
    return format;
}

}  // namespace talvorn
