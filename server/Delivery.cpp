// The server object's delivery of posted stream copies to their groups: the
// queue that keeps one delivery from starting inside another.
//
// A delivery is the decoding of one copy and every callback it makes. A
// callback that dispatches messages (a script's sleep, a modal box, a COM
// call's wait) would otherwise run the next posted stream's delivery inside
// its own, one level deeper per update, until the thread's stack is gone.
// Instead, a stream that arrives while a delivery of this server object is
// running waits in m_queueWaiting, and is delivered, in arrival order, after
// the running one has returned. The next waiting stream is handed on through
// a posted kMsgDeliverWaiting, so that the client's own message loop gets
// the thread back between two deliveries.
//
// Ownership: a queued copy belongs to the queue until it is delivered or the
// notification window goes (FreeWaitingStreams); a delivered copy's block
// goes back to its group's spares (notify/SpareStreams.h).
// Threading: the notification window's thread.
#include <windows.h>

#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "notify/Notices.h"
#include "notify/StreamMerge.h"
#include "notify/UpdateMailbox.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

// The group a posted copy is for, with a reference, or null when the group
// is no longer one of the server's or is a later group at the address of
// the one that posted it: the copy is then not decoded at all.
ComPtr<IDispatch> LiveGroupOf(const OPCServer* server, WPARAM wParam, const PostedStream* copy) {
    auto* group = reinterpret_cast<OPCGroup*>(wParam);
    if (!copy || !group || !server->HoldsGroup(group)) return nullptr;
    if (group->NotifyTag() != copy->dwGroupTag) return nullptr;
    return ComPtr<IDispatch>(group->GetIDispatch());
}

// Decodes a posted data stream together with the updates the group's sink
// merged behind it while it waited, as one stream where both parse.
void DecodeUpdates(OPCGroup* group, const PostedStream* copy) {
    UpdateMailbox* mailbox = group->Mailbox().get();
    PostedStream* later = mailbox->Take(copy);
    if (!later) {
        group->ProcessDataStream(copy->bytes, copy->cb);
        return;
    }
    PostedStream* merged = nullptr;
    switch (MergeDataStreams(*copy, *later, &mailbox->Layouts(), &merged)) {
    case MergeOutcome::Merged:
        group->ProcessDataStream(merged->bytes, merged->cb);
        mailbox->Spares().GiveBack(merged);
        break;
    case MergeOutcome::KeepOlder:
        group->ProcessDataStream(copy->bytes, copy->cb);
        break;
    case MergeOutcome::KeepNewer:
        group->ProcessDataStream(later->bytes, later->cb);
        break;
    case MergeOutcome::OutOfMemory:
        // One after the other: the same cache, two notices.
        group->ProcessDataStream(copy->bytes, copy->cb);
        if (group->Owner()) group->ProcessDataStream(later->bytes, later->cb);
        break;
    }
    mailbox->Spares().GiveBack(later);
}

void Deliver(const OPCServer* server, const OPCServer::WaitingStream& stream) {
    // The group stays alive until its decoding and every callback it makes
    // have returned, whatever the callbacks release or remove.
    ComPtr<IDispatch> live = LiveGroupOf(server, stream.group, stream.copy);
    if (live) {
        auto* group = reinterpret_cast<OPCGroup*>(stream.group);
        if (stream.message == kMsgDataStream)
            DecodeUpdates(group, stream.copy);
        else
            group->ProcessWriteCompleteStream(stream.copy->bytes, stream.copy->cb);
        // Its block serves the group's next copy.
        group->Mailbox()->Spares().GiveBack(stream.copy);
    } else {
        FreePostedStream(stream.copy);
    }
    live.reset();
}

// A copy that cannot wait is lost, as a notification whose post failed; its
// group's sink must not go on merging later updates into it.
void Discard(const OPCServer* server, const OPCServer::WaitingStream& stream) {
    ComPtr<IDispatch> live = LiveGroupOf(server, stream.group, stream.copy);
    if (live) reinterpret_cast<OPCGroup*>(stream.group)->Mailbox()->Withdraw(stream.copy);
    FreePostedStream(stream.copy);
}

}  // namespace

void OPCServer::AcceptStream(UINT message, WPARAM group, PostedStream* copy) {
    if (!copy) return;
    const WaitingStream stream = {message, group, copy};
    try {
        m_queueWaiting.push_back(stream);
    } catch (...) {
        if (!m_nDelivering) {
            // Nothing runs that it could nest in: deliver it now.
            ++m_nDelivering;
            Deliver(this, stream);
            --m_nDelivering;
        } else {
            Discard(this, stream);
        }
        return;
    }
    DeliverNextWaiting();
}

void OPCServer::DeliverNextWaiting() {
    // The running delivery hands on to the next one when it returns.
    if (m_nDelivering) return;
    while (!m_queueWaiting.empty()) {
        const WaitingStream next = m_queueWaiting.front();
        m_queueWaiting.pop_front();
        ++m_nDelivering;
        Deliver(this, next);
        --m_nDelivering;
        if (m_queueWaiting.empty() || m_bDeliverPosted) return;
        if (m_hWndNotify && PostMessageW(m_hWndNotify, kMsgDeliverWaiting, 0, 0)) {
            m_bDeliverPosted = true;
            return;
        }
        // No message can carry the rest: deliver it now, one after the other.
    }
}

void OPCServer::FreeWaitingStreams() {
    while (!m_queueWaiting.empty()) {
        FreePostedStream(m_queueWaiting.front().copy);
        m_queueWaiting.pop_front();
    }
}

LRESULT OPCServer::OnDataStreamMessage(WPARAM wParam, LPARAM lParam) {
    // This object stays alive until the delivery has returned, whatever the
    // callbacks release.
    ComPtr<IDispatch> self(GetIDispatch());
    AcceptStream(kMsgDataStream, wParam, reinterpret_cast<PostedStream*>(lParam));
    return 0;
}

LRESULT OPCServer::OnWriteCompleteMessage(WPARAM wParam, LPARAM lParam) {
    ComPtr<IDispatch> self(GetIDispatch());
    AcceptStream(kMsgWriteComplete, wParam, reinterpret_cast<PostedStream*>(lParam));
    return 0;
}

LRESULT OPCServer::OnDeliverWaitingMessage() {
    ComPtr<IDispatch> self(GetIDispatch());
    m_bDeliverPosted = false;
    DeliverNextWaiting();
    return 0;
}

}  // namespace talvorn
