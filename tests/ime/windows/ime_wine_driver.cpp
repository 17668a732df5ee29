// Drives WordlarkIme.dll under Wine for the tests. Commands:
//   factory <dll>     class object, factory, counters and refusals; prints one line per check
//   register <dll>    DllRegisterServer; prints the HRESULT
//   unregister <dll>  DllUnregisterServer; prints the HRESULT
//   roundtrip <dll> <client.exe> <sessionId> <text>
//                     activates a text service on this thread and runs the client against its pipe while this
//                     thread pumps messages; prints the client's reply
//   commit <dll> <client.exe> <sessionId> <text>
//                     the same with a focused document whose text store records what is inserted; prints the
//                     document's text and selection afterwards
#include <windows.h>
#include <msctf.h>
#include <textstor.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "module.hpp"
#include "tsf_ids.hpp"

using namespace wordlark;

namespace {

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT(STDAPICALLTYPE*)();

struct Dll {
    HMODULE module = nullptr;
    CanUnloadFn canUnload = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    RegisterFn registerServer = nullptr;
    RegisterFn unregisterServer = nullptr;
    explicit Dll(const char* path) {
        module = LoadLibraryA(path);
        if (!module) return;
        canUnload = reinterpret_cast<CanUnloadFn>(GetProcAddress(module, "DllCanUnloadNow"));
        getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
        registerServer = reinterpret_cast<RegisterFn>(GetProcAddress(module, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<RegisterFn>(GetProcAddress(module, "DllUnregisterServer"));
    }
    bool ok() const { return canUnload && getClassObject && registerServer && unregisterServer; }
};

constexpr GUID kIidTextStoreAcp = {0x28888fe3, 0xc2a0, 0x483a, {0xa3, 0xea, 0x8c, 0xb1, 0xce, 0x51, 0xff, 0x3d}};
constexpr GUID kIidTextStoreAcpSink = {0x22d44c94, 0xa419, 0x4542, {0xa2, 0x72, 0xae, 0x26, 0x09, 0x3e, 0xce, 0xcf}};

// A plain-text document for the commit test: grants every lock at once and records insertions and selections.
class TestTextStore final : public ITextStoreACP {
public:
    std::wstring text;
    LONG selStart = 0, selEnd = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, kIidTextStoreAcp)) {
            *out = static_cast<ITextStoreACP*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    HRESULT STDMETHODCALLTYPE AdviseSink(REFIID riid, IUnknown* punk, DWORD) override {
        if (!IsEqualIID(riid, kIidTextStoreAcpSink) || !punk) return E_INVALIDARG;
        return punk->QueryInterface(kIidTextStoreAcpSink, reinterpret_cast<void**>(&sink_));
    }
    HRESULT STDMETHODCALLTYPE UnadviseSink(IUnknown*) override {
        if (sink_) sink_->Release();
        sink_ = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RequestLock(DWORD flags, HRESULT* result) override {
        if (!sink_ || !result) return E_UNEXPECTED;
        *result = sink_->OnLockGranted(flags);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStatus(TS_STATUS* status) override {
        status->dwDynamicFlags = 0;
        status->dwStaticFlags = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInsert(LONG start, LONG end, ULONG, LONG* rs, LONG* re) override {
        *rs = start;
        *re = end;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSelection(ULONG, ULONG count, TS_SELECTION_ACP* sel, ULONG* fetched) override {
        if (count < 1) return E_INVALIDARG;
        sel[0].acpStart = selStart;
        sel[0].acpEnd = selEnd;
        sel[0].style.ase = TS_AE_END;
        sel[0].style.fInterimChar = FALSE;
        *fetched = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSelection(ULONG count, const TS_SELECTION_ACP* sel) override {
        if (count < 1) return E_INVALIDARG;
        selStart = sel[0].acpStart;
        selEnd = sel[0].acpEnd;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetText(LONG start, LONG end, WCHAR* plain, ULONG req, ULONG* ret, TS_RUNINFO*, ULONG,
                                      ULONG* runs, LONG* next) override {
        if (end < 0 || end > static_cast<LONG>(text.size())) end = static_cast<LONG>(text.size());
        ULONG n = std::min<ULONG>(req, static_cast<ULONG>(end - start));
        text.copy(plain, n, static_cast<size_t>(start));
        *ret = n;
        if (runs) *runs = 0;
        *next = start + static_cast<LONG>(n);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetText(DWORD, LONG, LONG, const WCHAR*, ULONG, TS_TEXTCHANGE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFormattedText(LONG, LONG, IDataObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetEmbedded(LONG, REFGUID, REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryInsertEmbedded(const GUID*, const FORMATETC*, WINBOOL* ok) override {
        *ok = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InsertEmbedded(DWORD, LONG, LONG, IDataObject*, TS_TEXTCHANGE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE InsertTextAtSelection(DWORD flags, const WCHAR* chars, ULONG count, LONG* start,
                                                    LONG* end, TS_TEXTCHANGE* change) override {
        if (flags & TS_IAS_QUERYONLY) {
            if (start) *start = selStart;
            if (end) *end = selEnd;
            return S_OK;
        }
        text.replace(static_cast<size_t>(selStart), static_cast<size_t>(selEnd - selStart), chars, count);
        LONG oldEnd = selEnd;
        selEnd = selStart + static_cast<LONG>(count);
        if (start) *start = selStart;
        if (end) *end = selEnd;
        if (change) {
            change->acpStart = selStart;
            change->acpOldEnd = oldEnd;
            change->acpNewEnd = selEnd;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InsertEmbeddedAtSelection(DWORD, IDataObject*, LONG*, LONG*, TS_TEXTCHANGE*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RequestSupportedAttrs(DWORD, ULONG, const TS_ATTRID*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestAttrsAtPosition(LONG, ULONG, const TS_ATTRID*, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestAttrsTransitioningAtPosition(LONG, ULONG, const TS_ATTRID*, DWORD) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindNextAttrTransition(LONG, LONG, ULONG, const TS_ATTRID*, DWORD, LONG* next,
                                                     WINBOOL* found, LONG* offset) override {
        *next = 0;
        *found = FALSE;
        *offset = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RetrieveRequestedAttrs(ULONG, TS_ATTRVAL*, ULONG* fetched) override {
        *fetched = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetEndACP(LONG* acp) override {
        *acp = static_cast<LONG>(text.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetActiveView(TsViewCookie* view) override {
        *view = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetACPFromPoint(TsViewCookie, const POINT*, DWORD, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTextExt(TsViewCookie, LONG, LONG, RECT*, WINBOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetScreenExt(TsViewCookie, RECT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetWnd(TsViewCookie, HWND* wnd) override {
        *wnd = nullptr;
        return S_OK;
    }

private:
    LONG refs_ = 1;
    ITextStoreACPSink* sink_ = nullptr;
};

void Report(const char* what, HRESULT hr) { std::printf("%s 0x%08lX\n", what, static_cast<unsigned long>(hr)); }

int Factory(Dll& dll) {
    void* out = reinterpret_cast<void*>(1);
    Report("wrong-class", dll.getClassObject(kIidEditSession, IID_IClassFactory, &out));
    std::printf("wrong-class-out %s\n", out ? "set" : "null");
    Report("wrong-interface", dll.getClassObject(kTextServiceClsid, kIidEditSession, &out));
    Report("unload-idle", dll.canUnload());
    IClassFactory* factory = nullptr;
    Report("class-object",
           dll.getClassObject(kTextServiceClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    if (!factory) return 1;
    Report("unload-factory-alive", dll.canUnload());
    IUnknown* service = nullptr;
    Report("aggregation", factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown,
                                                  reinterpret_cast<void**>(&service)));
    Report("create", factory->CreateInstance(nullptr, kIidTextInputProcessorEx, reinterpret_cast<void**>(&service)));
    void* session = reinterpret_cast<void*>(1);
    if (service) Report("service-edit-session", service->QueryInterface(kIidEditSession, &session));
    std::printf("service-edit-session-out %s\n", session ? "set" : "null");
    if (service) service->Release();
    factory->LockServer(TRUE);
    factory->Release();
    Report("unload-locked", dll.canUnload());
    IClassFactory* again = nullptr;
    dll.getClassObject(kTextServiceClsid, IID_IClassFactory, reinterpret_cast<void**>(&again));
    again->LockServer(FALSE);
    again->Release();
    Report("unload-unlocked", dll.canUnload());
    return 0;
}

int RoundTrip(Dll& dll, const char* client, const char* sessionId, const char* text, bool withDocument) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ITfThreadMgr* threadMgr = nullptr;
    HRESULT hr = CoCreateInstance(kClsidThreadMgr, nullptr, CLSCTX_INPROC_SERVER, kIidThreadMgr,
                                  reinterpret_cast<void**>(&threadMgr));
    Report("thread-manager", hr);
    if (FAILED(hr)) return 1;
    TfClientId clientId = 0;
    Report("thread-manager-activate", threadMgr->Activate(&clientId));
    TestTextStore store;
    store.text = L"ab";
    store.selStart = store.selEnd = 1;
    ITfDocumentMgr* document = nullptr;
    ITfContext* context = nullptr;
    if (withDocument) {
        TfEditCookie cookie = 0;
        Report("document", threadMgr->CreateDocumentMgr(&document));
        Report("context", document->CreateContext(clientId, 0, static_cast<ITextStoreACP*>(&store), &context, &cookie));
        Report("push", document->Push(context));
        Report("focus", threadMgr->SetFocus(document));
    }
    IClassFactory* factory = nullptr;
    dll.getClassObject(kTextServiceClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    ITfTextInputProcessor* service = nullptr;
    factory->CreateInstance(nullptr, kIidTextInputProcessor, reinterpret_cast<void**>(&service));
    factory->Release();
    Report("activate", service->Activate(threadMgr, clientId ? clientId : 1));

    std::string command = std::string("\"") + client + "\" " + std::to_string(GetCurrentProcessId()) + " " +
                          std::to_string(GetCurrentThreadId()) + " " + sessionId + " " + text;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        Report("spawn", HRESULT_FROM_WIN32(GetLastError()));
        return 1;
    }
    // Pump this thread's messages (the service's message window lives here) until the client ends.
    for (;;) {
        DWORD r = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 20000, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::printf("client-exit %lu\n", code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (withDocument) {
        std::string utf8(
            static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, store.text.c_str(), -1, nullptr, 0, nullptr, nullptr)),
            '\0');
        WideCharToMultiByte(CP_UTF8, 0, store.text.c_str(), -1, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                            nullptr);
        std::printf("document %s\nselection %ld %ld\n", utf8.c_str(), store.selStart, store.selEnd);
    }
    Report("deactivate", service->Deactivate());
    service->Release();
    threadMgr->Deactivate();
    threadMgr->Release();
    Report("unload-after", dll.canUnload());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string command = argv[1];
    Dll dll(argv[2]);
    if (!dll.ok()) {
        std::printf("load failed %lu\n", GetLastError());
        return 1;
    }
    int rc = 2;
    if (command == "factory") rc = Factory(dll);
    else if (command == "register") Report("register", dll.registerServer()), rc = 0;
    else if (command == "unregister") Report("unregister", dll.unregisterServer()), rc = 0;
    else if (command == "roundtrip" && argc == 6) rc = RoundTrip(dll, argv[3], argv[4], argv[5], false);
    else if (command == "commit" && argc == 6) rc = RoundTrip(dll, argv[3], argv[4], argv[5], true);
    std::fflush(stdout);
    return rc;
}
