/*
 * Converts one fixed calendar time, taken as UTC, to the FILETIME both processes use.
 */
#include "CrossProcessData.h"

namespace crossproc {

FILETIME ItemTimeStamp() {
    SYSTEMTIME st{};
    st.wYear = 2021;
    st.wMonth = 3;
    st.wDay = 4;
    st.wHour = 5;
    st.wMinute = 6;
    st.wSecond = 7;
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

}  // namespace crossproc
