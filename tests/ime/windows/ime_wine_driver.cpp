// Drives WordlarkIme.dll under Wine for the tests. Commands:
//   factory <dll>     class object, factory, counters and refusals; prints one line per check
//   register <dll>    DllRegisterServer; prints the HRESULT
//   unregister <dll>  DllUnregisterServer; prints the HRESULT
//   roundtrip <dll> <client.exe> <sessionId> <text>
//                     activates a text service on this thread and runs the client against its pipe while this
//                     thread pumps messages; prints the client's reply
#include <windows.h>
#include <msctf.h>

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

void Report(const char* what, HRESULT hr) { std::printf("%s 0x%08lX\n", what, static_cast<unsigned long>(hr)); }

int Factory(Dll& dll) {
    void* out = reinterpret_cast<void*>(1);
    Report("wrong-class", dll.getClassObject(kIidEditSession, IID_IClassFactory, &out));
    std::printf("wrong-class-out %s\n", out ? "set" : "null");
    Report("wrong-interface", dll.getClassObject(kTextServiceClsid, kIidEditSession, &out));
    Report("unload-idle", dll.canUnload());
    IClassFactory* factory = nullptr;
    Report("class-object", dll.getClassObject(kTextServiceClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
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

int RoundTrip(Dll& dll, const char* client, const char* sessionId, const char* text) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ITfThreadMgr* threadMgr = nullptr;
    HRESULT hr = CoCreateInstance(kClsidThreadMgr, nullptr, CLSCTX_INPROC_SERVER, kIidThreadMgr,
                                  reinterpret_cast<void**>(&threadMgr));
    Report("thread-manager", hr);
    if (FAILED(hr)) return 1;
    TfClientId clientId = 0;
    Report("thread-manager-activate", threadMgr->Activate(&clientId));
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
    else if (command == "roundtrip" && argc == 6) rc = RoundTrip(dll, argv[3], argv[4], argv[5]);
    std::fflush(stdout);
    return rc;
}
