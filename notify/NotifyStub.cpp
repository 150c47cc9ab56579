// Placeholder members, replaced as each part is written.
#include "group/OPCGroup.h"
#include "notify/Notices.h"
#include "server/OPCServer.h"

namespace talvorn {

// Ignores its arguments and returns 0; no interface method is called.
int OPCGroup::AttachOPCGroup(IOPCItemMgt*, DWORD, DWORD, float, LONG, DWORD) { return 0; }
// Reads nothing, so a null pointer or any size passes without effect.
void OPCGroup::ProcessDataStream(const BYTE*, size_t) {}
void OPCGroup::ProcessWriteCompleteStream(const BYTE*, size_t) {}
// Leaves the item array untouched: no notice is built and 0 comes back whatever the count.
LONG OPCGroup::FireDataChange(OPCItem**, LONG) { return 0; }
LONG OPCGroup::FireWriteComplete(OPCItem**, LONG) { return 0; }
// Answers 0 without looking at either message parameter.
LRESULT OPCServer::OnDataStreamMessage(WPARAM, LPARAM) { return 0; }
LRESULT OPCServer::OnWriteCompleteMessage(WPARAM, LPARAM) { return 0; }
void OPCServer::InvokeOnDataChange(DataChangeNotice*) {}
void OPCServer::InvokeOnAsyncWriteComplete(WriteCompleteNotice*) {}
PostedStream* AllocPostedStream(const BYTE*, size_t) { return nullptr; }
void FreePostedStream(PostedStream*) {}

}  // namespace talvorn
