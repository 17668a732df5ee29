#pragma once
// The text input processor: activated by TSF on an application's user-interface thread, it commits text that
// arrives over its submit pipe at the selection of the focused context. It handles no keys and shows nothing.
#include <windows.h>
#include <msctf.h>

#include <memory>
#include <string>

#include "core/commit_ticket.hpp"
#include "pipe_server.hpp"

// The Ex form of the processor interface, which the toolchain's headers do not declare.
struct ITfTextInputProcessorExDecl : public ITfTextInputProcessor {
    virtual HRESULT STDMETHODCALLTYPE ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD flags) = 0;
};

namespace wordlark {

inline constexpr UINT kSubmitTextMessage = WM_APP + 1;
inline constexpr DWORD kSubmitSendTimeoutMs = 2000;
inline constexpr DWORD kAsyncEditWaitMs = 2000;
inline constexpr HRESULT kTfSynchronous = static_cast<HRESULT>(0x80040208);  // TF_E_SYNCHRONOUS

// Shared between the waiting worker and an asynchronous edit session; the last holder frees it.
struct AsyncEditState {
    CommitTicket ticket;
};

class WordlarkTextService final : public ITfTextInputProcessorExDecl {
public:
    WordlarkTextService();

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // ITfTextInputProcessor / Ex
    HRESULT STDMETHODCALLTYPE Activate(ITfThreadMgr* threadMgr, TfClientId clientId) override;
    HRESULT STDMETHODCALLTYPE Deactivate() override;
    HRESULT STDMETHODCALLTYPE ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD flags) override;

    // On the pipe worker: commits the text on the service's thread; waits at most about 4 s.
    HRESULT SubmitText(const std::u16string& sessionId, const std::u16string& text);
    // On the service's thread.
    HRESULT InsertText(const std::u16string& text, std::shared_ptr<AsyncEditState>* state, bool* pending);

    static LRESULT CALLBACK MessageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    ~WordlarkTextService();
    void Teardown();

    LONG refCount_ = 1;
    ITfThreadMgr* threadMgr_ = nullptr;
    TfClientId clientId_ = 0;
    DWORD serviceThreadId_ = 0;
    HWND messageWindow_ = nullptr;
    SubmitPipeServer pipeServer_;
};

}  // namespace wordlark
