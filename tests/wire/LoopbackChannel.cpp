/*
 * Carries a marshalled call from proxy to stub with plain function calls and process-heap blocks.
 * The proxy fills a block from GetBuffer; SendReceive records those bytes, gets an answer from the
 * stub or from stored bytes, records it too, and puts its block in the same message for FreeBuffer
 * to release. On the stub's side a second channel object, made for that one call, supplies the
 * reply buffer.
 */
#include "LoopbackChannel.h"

#include <cstring>

namespace talvorn::test {

namespace {

// The proxy marks its method number with RPC_FLAGS_VALID_BIT; a stub reads
// the plain number, as the RPC runtime delivers it on the server side.
constexpr ULONG kMethodFlagBits = 0xFFFF8000;

// A zero size still allocates one byte, so a null return means that memory ran out and not that
// the message was empty. The size check also keeps a null data pointer away from memcpy.
void* HeapCopy(const void* data, ULONG size) {
    void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size ? size : 1);
    if (block && size) memcpy(block, data, size);
    return block;
}

// The server side of the loop: hands the stub its reply buffer.
class ReplyChannel : public IRpcChannelBuffer {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IRpcChannelBuffer) {
            *ppv = static_cast<IRpcChannelBuffer*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetBuffer(RPCOLEMESSAGE* message, REFIID) override {
        message->Buffer = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, message->cbBuffer ? message->cbBuffer : 1);
        return message->Buffer ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE SendReceive(RPCOLEMESSAGE*, ULONG*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE FreeBuffer(RPCOLEMESSAGE* message) override {
        HeapFree(GetProcessHeap(), 0, message->Buffer);
        message->Buffer = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDestCtx(DWORD* context, void** reserved) override {
        *context = MSHCTX_LOCAL;
        if (reserved) *reserved = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsConnected() override { return S_OK; }
};

}  // namespace

// A null stub leaves both sources empty, and SendReceive then returns a zero-length reply.
void LoopbackChannel::ServeWith(IRpcStubBuffer* stub) {
    m_stub = ComPtr<IRpcStubBuffer>(stub);
    m_canned.clear();
}

void LoopbackChannel::AnswerWith(const Bytes& reply) {
    m_stub.reset();
    m_canned = reply;
}

HRESULT LoopbackChannel::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_IRpcChannelBuffer) {
        *ppv = static_cast<IRpcChannelBuffer*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT LoopbackChannel::GetBuffer(RPCOLEMESSAGE* message, REFIID) {
    message->Buffer = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, message->cbBuffer ? message->cbBuffer : 1);
    return message->Buffer ? S_OK : E_OUTOFMEMORY;
}

HRESULT LoopbackChannel::SendReceive(RPCOLEMESSAGE* message, ULONG* status) {
    const auto* request = static_cast<const unsigned char*>(message->Buffer);
    m_request.assign(request, request + message->cbBuffer);
    // Only the low fifteen bits stay: 0x8004 becomes 4, the number the stub dispatches on.
    m_method = message->iMethod & ~kMethodFlagBits;
    if (status) *status = 0;

    void* reply = nullptr;
    ULONG replySize = 0;
    if (m_stub) {
        RPCOLEMESSAGE server = {};
        server.dataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
        server.iMethod = m_method;
        server.cbBuffer = message->cbBuffer;
        server.Buffer = HeapCopy(message->Buffer, message->cbBuffer);
        if (!server.Buffer) return E_OUTOFMEMORY;
        // Invoke replaces server.Buffer when the stub asks replyChannel for a reply block, so the
        // request copy's address is kept here to free it afterwards.
        void* requestCopy = server.Buffer;
        ReplyChannel replyChannel;
        const HRESULT hr = m_stub->Invoke(&server, &replyChannel);
        HeapFree(GetProcessHeap(), 0, requestCopy);
        // The message is still unchanged here, so on failure the proxy keeps its request block,
        // and m_reply keeps the previous call's bytes.
        if (FAILED(hr)) return hr;
        reply = server.Buffer;
        replySize = server.cbBuffer;
    } else {
        replySize = static_cast<ULONG>(m_canned.size());
        reply = HeapCopy(m_canned.data(), replySize);
        if (!reply) return E_OUTOFMEMORY;
    }
    const auto* bytes = static_cast<const unsigned char*>(reply);
    m_reply.assign(bytes, bytes + replySize);

    // The request block is freed only once a reply exists. The reply block then belongs to the
    // message and is released by FreeBuffer with HeapFree, so it must come from the process heap.
    HeapFree(GetProcessHeap(), 0, message->Buffer);
    message->Buffer = reply;
    message->cbBuffer = replySize;
    message->dataRepresentation = NDR_LOCAL_DATA_REPRESENTATION;
    return S_OK;
}

HRESULT LoopbackChannel::FreeBuffer(RPCOLEMESSAGE* message) {
    HeapFree(GetProcessHeap(), 0, message->Buffer);
    message->Buffer = nullptr;
    return S_OK;
}

HRESULT LoopbackChannel::GetDestCtx(DWORD* context, void** reserved) {
    *context = MSHCTX_LOCAL;
    if (reserved) *reserved = nullptr;
    return S_OK;
}

}  // namespace talvorn::test
