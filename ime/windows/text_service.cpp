#include "text_service.hpp"

#include <new>

#include "module.hpp"
#include "tsf_ids.hpp"

namespace wordlark {

namespace {

// The request handed to the message window. It is counted: the sender may give up while the window procedure
// has not run yet, and the procedure must still find it alive; the ticket tells it whether it may still commit.
struct SubmitWindowRequest {
    LONG refs = 1;
    const std::u16string* text = nullptr;
    CommitTicket ticket;
    std::shared_ptr<AsyncEditState> state;
    bool pending = false;
    HRESULT result = E_UNEXPECTED;
    std::u16string ownedText;

    void AddRef() { InterlockedIncrement(&refs); }
    void Release() {
        if (InterlockedDecrement(&refs) == 0) delete this;
    }
};

class WordlarkEditSession final : public ITfEditSession {
public:
    WordlarkEditSession(ITfContext* context, std::u16string text, std::shared_ptr<AsyncEditState> state)
        : context_(context), text_(std::move(text)), state_(std::move(state)) {
        if (context_) context_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidEditSession)) {
            *out = static_cast<ITfEditSession*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    HRESULT STDMETHODCALLTYPE DoEditSession(TfEditCookie cookie) override {
        // A waiter that gave up has withdrawn this edit: it must not land after its failure was reported.
        if (state_ && !state_->ticket.BeginCommit()) return E_ABORT;
        HRESULT hr = Insert(cookie);
        if (state_) state_->ticket.Finish(hr);
        return hr;
    }

private:
    ~WordlarkEditSession() {
        if (context_) context_->Release();
    }

    HRESULT Insert(TfEditCookie cookie) {
        if (!context_) return E_UNEXPECTED;
        ITfInsertAtSelection* insert = nullptr;
        HRESULT hr = context_->QueryInterface(kIidInsertAtSelection, reinterpret_cast<void**>(&insert));
        if (FAILED(hr)) return hr;
        const auto* chars = reinterpret_cast<const WCHAR*>(text_.c_str());
        const LONG length = static_cast<LONG>(text_.size());
        ITfRange* range = nullptr;
        hr = insert->InsertTextAtSelection(cookie, TF_IAS_QUERYONLY, chars, length, &range);
        if (range) range->Release();
        range = nullptr;
        if (SUCCEEDED(hr)) {
            hr = insert->InsertTextAtSelection(cookie, 0, chars, length, &range);
            if (SUCCEEDED(hr) && range) {
                if (SUCCEEDED(range->Collapse(cookie, TF_ANCHOR_END))) {
                    TF_SELECTION selection{};
                    selection.range = range;
                    selection.style.ase = TF_AE_END;
                    selection.style.fInterimChar = FALSE;
                    context_->SetSelection(cookie, 1, &selection);
                }
            }
            if (range) range->Release();
        }
        insert->Release();
        return hr;
    }

    LONG refs_ = 1;
    ITfContext* context_;
    std::u16string text_;
    std::shared_ptr<AsyncEditState> state_;
};

}  // namespace

WordlarkTextService::WordlarkTextService() = default;

WordlarkTextService::~WordlarkTextService() = default;

HRESULT WordlarkTextService::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidTextInputProcessor) ||
        IsEqualIID(riid, kIidTextInputProcessorEx)) {
        *out = static_cast<ITfTextInputProcessorExDecl*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG WordlarkTextService::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

ULONG WordlarkTextService::Release() {
    LONG n = InterlockedDecrement(&refCount_);
    if (n == 0) {
        Teardown();
        ObjectDestroyed();
        delete this;
    }
    return static_cast<ULONG>(n);
}

void WordlarkTextService::Teardown() {
    pipeServer_.Stop();
    if (messageWindow_) {
        DestroyWindow(messageWindow_);
        messageWindow_ = nullptr;
    }
    if (threadMgr_) {
        threadMgr_->Release();
        threadMgr_ = nullptr;
    }
    clientId_ = 0;
    serviceThreadId_ = 0;
}

HRESULT WordlarkTextService::Activate(ITfThreadMgr* threadMgr, TfClientId clientId) {
    return ActivateEx(threadMgr, clientId, 0);
}

HRESULT WordlarkTextService::ActivateEx(ITfThreadMgr* threadMgr, TfClientId clientId, DWORD) {
    if (!threadMgr) return E_INVALIDARG;
    AddRef();  // the teardown below may release the pipe server's reference
    Teardown();
    serviceThreadId_ = GetCurrentThreadId();
    threadMgr_ = threadMgr;
    threadMgr_->AddRef();
    clientId_ = clientId;

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WordlarkTextService::MessageWindowProc;
    wc.hInstance = g_moduleInstance;
    wc.lpszClassName = kMessageWindowClass;
    DWORD error = 0;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) error = GetLastError();
    if (!error) {
        messageWindow_ = CreateWindowExW(0, kMessageWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                         g_moduleInstance, this);
        if (!messageWindow_) error = GetLastError();
    }
    HRESULT hr = S_OK;
    if (error || !messageWindow_) {
        Teardown();
        hr = HRESULT_FROM_WIN32(error ? error : ERROR_INVALID_WINDOW_HANDLE);
    } else {
        hr = pipeServer_.Start(this);
        if (FAILED(hr)) Teardown();
    }
    Release();
    return hr;
}

HRESULT WordlarkTextService::Deactivate() {
    AddRef();
    Teardown();
    Release();
    return S_OK;
}

HRESULT WordlarkTextService::SubmitText(const std::u16string&, const std::u16string& text) {
    if (GetCurrentThreadId() == serviceThreadId_) return InsertText(text, nullptr, nullptr);
    HWND window = messageWindow_;
    if (!window) return E_UNEXPECTED;
    auto* request = new (std::nothrow) SubmitWindowRequest();
    if (!request) return E_OUTOFMEMORY;
    request->ownedText = text;
    request->text = &request->ownedText;
    request->AddRef();  // the window procedure's reference, dropped when it has run
    DWORD_PTR answer = 0;
    LRESULT sent = SendMessageTimeoutW(window, kSubmitTextMessage, 0, reinterpret_cast<LPARAM>(request),
                                       SMTO_ABORTIFHUNG, kSubmitSendTimeoutMs, &answer);
    HRESULT hr;
    if (!sent) {
        DWORD error = GetLastError();
        // Withdraw the request unless the window procedure already began with it; then wait for its end.
        std::int32_t waited = request->ticket.Wait(std::chrono::milliseconds(0));
        if (request->ticket.Withdrawn()) {
            request->Release();  // the window procedure drops its own reference if it still runs
            return HRESULT_FROM_WIN32(error ? error : ERROR_TIMEOUT);
        }
        (void)waited;
    } else {
        request->ticket.Wait(std::chrono::milliseconds(0));
    }
    if (request->pending) {
        if (!request->state) {
            hr = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        } else {
            hr = request->state->ticket.Wait(std::chrono::milliseconds(kAsyncEditWaitMs));
        }
    } else {
        hr = request->result;
    }
    request->Release();
    return hr;
}

HRESULT WordlarkTextService::InsertText(const std::u16string& text, std::shared_ptr<AsyncEditState>* state,
                                        bool* pending) {
    if (!threadMgr_ || clientId_ == 0) return E_UNEXPECTED;
    ITfDocumentMgr* document = nullptr;
    HRESULT hr = threadMgr_->GetFocus(&document);
    if (FAILED(hr)) return hr;
    if (!document) return E_FAIL;
    ITfContext* context = nullptr;
    hr = document->GetTop(&context);
    document->Release();
    if (FAILED(hr)) return hr;
    if (!context) return E_FAIL;

    auto* session = new (std::nothrow) WordlarkEditSession(context, text, nullptr);
    if (!session) {
        context->Release();
        return E_OUTOFMEMORY;
    }
    HRESULT sessionResult = E_UNEXPECTED;
    hr = context->RequestEditSession(clientId_, session, TF_ES_SYNC | TF_ES_READWRITE, &sessionResult);
    session->Release();
    if (hr != kTfSynchronous && sessionResult != kTfSynchronous) {
        context->Release();
        return FAILED(hr) ? hr : sessionResult;
    }
    if (!state || !pending) {
        context->Release();
        return kTfSynchronous;
    }
    std::shared_ptr<AsyncEditState> shared(new (std::nothrow) AsyncEditState());
    if (!shared) {
        context->Release();
        return E_OUTOFMEMORY;
    }
    auto* async = new (std::nothrow) WordlarkEditSession(context, text, shared);
    if (!async) {
        context->Release();
        return E_OUTOFMEMORY;
    }
    sessionResult = E_UNEXPECTED;
    hr = context->RequestEditSession(clientId_, async, TF_ES_ASYNC | TF_ES_READWRITE, &sessionResult);
    async->Release();
    context->Release();
    if (FAILED(hr)) return hr;
    if (FAILED(sessionResult)) return sessionResult;
    *state = std::move(shared);
    *pending = true;
    return S_OK;
}

LRESULT CALLBACK WordlarkTextService::MessageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return TRUE;
    }
    auto* service = reinterpret_cast<WordlarkTextService*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kSubmitTextMessage && service) {
        auto* request = reinterpret_cast<SubmitWindowRequest*>(lParam);
        if (!request) return 0;
        if (!request->text || !request->ticket.BeginCommit()) {
            request->Release();
            return 0;
        }
        request->result = service->InsertText(*request->text, &request->state, &request->pending);
        request->ticket.Finish(request->result);
        request->Release();
        return 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace wordlark
