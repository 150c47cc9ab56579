// LoopbackChannel: an RPC channel for a proxy of opcproxy.dll that never
// leaves the process, so a test can see the bytes a call puts on the wire.
//
//   LoopbackChannel channel;
//   channel.ServeWith(stub);          // forward each request to this stub
//   channel.AnswerWith(replyBytes);   // or answer every call with these bytes
//   proxyBuffer->Connect(&channel);
//   ... call through the proxy ...
//   channel.LastRequest(), channel.LastReply()
//
// Ownership: the channel is owned by the test (stack object; AddRef/Release
// do not count and it must outlive the proxy's connection). It holds a
// reference to the stub it serves with. Message buffers are process-heap
// blocks owned by the channel between GetBuffer and FreeBuffer, so they are
// not task memory and do not show in the leak fixture's counts.
//
// Threading: the calling thread only; nothing is shared.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <vector>

#include "frame/ComPtr.h"

namespace talvorn::test {

class LoopbackChannel : public IRpcChannelBuffer {
public:
    using Bytes = std::vector<unsigned char>;

    LoopbackChannel() = default;
    LoopbackChannel(const LoopbackChannel&) = delete;
    LoopbackChannel& operator=(const LoopbackChannel&) = delete;
    virtual ~LoopbackChannel() = default;

    void ServeWith(IRpcStubBuffer* stub);
    void AnswerWith(const Bytes& reply);

    const Bytes& LastRequest() const { return m_request; }
    const Bytes& LastReply() const { return m_reply; }
    // Method number of the last request, without the proxy's flag bits.
    ULONG LastMethod() const { return m_method; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // IRpcChannelBuffer
    HRESULT STDMETHODCALLTYPE GetBuffer(RPCOLEMESSAGE* message, REFIID riid) override;
    HRESULT STDMETHODCALLTYPE SendReceive(RPCOLEMESSAGE* message, ULONG* status) override;
    HRESULT STDMETHODCALLTYPE FreeBuffer(RPCOLEMESSAGE* message) override;
    HRESULT STDMETHODCALLTYPE GetDestCtx(DWORD* context, void** reserved) override;
    HRESULT STDMETHODCALLTYPE IsConnected() override { return S_OK; }

private:
    ComPtr<IRpcStubBuffer> m_stub;
    Bytes m_canned;
    Bytes m_request;
    Bytes m_reply;
    ULONG m_method = 0;
};

}  // namespace talvorn::test
