// The DLL's entry point, its four exports, the class factory and self-registration.
#include <windows.h>
#include <msctf.h>
#include <olectl.h>

#include <new>

#include "module.hpp"
#include "text_service.hpp"
#include "tsf_ids.hpp"

namespace wordlark {

HINSTANCE g_moduleInstance = nullptr;
LONG g_objectCount = 0;
LONG g_lockCount = 0;

namespace {

constexpr wchar_t kClsidKey[] = L"Software\\Classes\\CLSID\\{6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}";
constexpr wchar_t kInprocKey[] =
    L"Software\\Classes\\CLSID\\{6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}\\InprocServer32";
constexpr DWORD kProfileCaps = 0x00030000;  // immersive support + system-tray support
constexpr const GUID* kCategories[] = {&kCategoryTipKeyboard, &kCategoryImmersiveSupport, &kCategorySystraySupport};

class WordlarkClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) {
            ObjectDestroyed();
            delete this;
        }
        return static_cast<ULONG>(n);
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* service = new (std::nothrow) WordlarkTextService();
        if (!service) return E_OUTOFMEMORY;
        ObjectCreated();
        HRESULT hr = service->QueryInterface(riid, out);
        service->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) InterlockedIncrement(&g_lockCount);
        else InterlockedDecrement(&g_lockCount);
        return S_OK;
    }

private:
    LONG refs_ = 1;
};

struct ComApartment {
    HRESULT hr;
    bool uninitialize;
    ComApartment() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)), uninitialize(hr == S_OK || hr == S_FALSE) {}
    ~ComApartment() {
        if (uninitialize) CoUninitialize();
    }
    bool usable() const { return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE; }
};

template <class T>
HRESULT CreateInProc(const GUID& clsid, const GUID& iid, T** out) {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(out));
}

HRESULT SetString(HKEY key, const wchar_t* name, const wchar_t* value) {
    DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
    LONG r = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    return r == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(r);
}

HRESULT RegisterComServerKeys(HINSTANCE module) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    if (length >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    RegDeleteTreeW(HKEY_CURRENT_USER, kClsidKey);
    HKEY key = nullptr;
    LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClsidKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                             &key, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    HRESULT hr = SetString(key, nullptr, kDisplayName);
    RegCloseKey(key);
    if (FAILED(hr)) return hr;
    r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInprocKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    hr = SetString(key, nullptr, path);
    if (SUCCEEDED(hr)) hr = SetString(key, L"ThreadingModel", L"Apartment");
    RegCloseKey(key);
    return hr;
}

void DeleteComServerKeys() {
    LONG r = RegDeleteTreeW(HKEY_CURRENT_USER, kClsidKey);
    if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClsidKey);
}

HRESULT RegisterTsfProfile() {
    ComApartment com;
    if (!com.usable()) return com.hr;
    ITfInputProcessorProfiles* profiles = nullptr;
    HRESULT hr = CreateInProc(kClsidInputProcessorProfiles, kIidInputProcessorProfiles, &profiles);
    if (FAILED(hr)) return hr;
    profiles->Unregister(kTextServiceClsid);
    hr = profiles->Register(kTextServiceClsid);
    if (SUCCEEDED(hr))
        hr = profiles->AddLanguageProfile(kTextServiceClsid, kLanguageId, kLanguageProfileId, kDisplayName,
                                          static_cast<ULONG>(wcslen(kDisplayName)), nullptr, 0, 0);
    if (SUCCEEDED(hr)) hr = profiles->EnableLanguageProfile(kTextServiceClsid, kLanguageId, kLanguageProfileId, TRUE);
    profiles->Release();
    if (FAILED(hr)) return hr;
    ITfInputProcessorProfileMgr* manager = nullptr;
    hr = CoCreateInstance(kClsidInputProcessorProfiles, nullptr, CLSCTX_INPROC_SERVER, kIidInputProcessorProfileMgr,
                          reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) return hr;
    manager->UnregisterProfile(kTextServiceClsid, kLanguageId, kLanguageProfileId, 0);
    hr = manager->RegisterProfile(kTextServiceClsid, kLanguageId, kLanguageProfileId, kDisplayName,
                                  static_cast<ULONG>(wcslen(kDisplayName)), nullptr, 0, 0, nullptr, 0, TRUE,
                                  kProfileCaps);
    manager->Release();
    // A TSF whose profile manager does not implement registration keeps the registration made above.
    if (hr == E_NOTIMPL) hr = S_OK;
    return hr;
}

HRESULT UnregisterTsfProfile() {
    ComApartment com;
    if (!com.usable()) return com.hr;
    ITfInputProcessorProfiles* profiles = nullptr;
    HRESULT hr = CreateInProc(kClsidInputProcessorProfiles, kIidInputProcessorProfiles, &profiles);
    if (FAILED(hr)) return hr;
    ITfInputProcessorProfileMgr* manager = nullptr;
    HRESULT managerHr = CreateInProc(kClsidInputProcessorProfiles, kIidInputProcessorProfileMgr, &manager);
    if (SUCCEEDED(managerHr)) {
        manager->UnregisterProfile(kTextServiceClsid, kLanguageId, kLanguageProfileId, 0);
        manager->Release();
    }
    hr = profiles->Unregister(kTextServiceClsid);
    profiles->Release();
    return FAILED(managerHr) ? managerHr : hr;
}

HRESULT RegisterCategories() {
    ComApartment com;
    if (!com.usable()) return com.hr;
    ITfCategoryMgr* categories = nullptr;
    HRESULT hr = CoCreateInstance(kClsidCategoryMgr, nullptr, CLSCTX_INPROC_SERVER, kIidCategoryMgr,
                                  reinterpret_cast<void**>(&categories));
    if (FAILED(hr)) return hr;
    for (const GUID* category : kCategories) categories->UnregisterCategory(kTextServiceClsid, *category, kTextServiceClsid);
    for (const GUID* category : kCategories) {
        hr = categories->RegisterCategory(kTextServiceClsid, *category, kTextServiceClsid);
        if (FAILED(hr)) break;
    }
    categories->Release();
    return hr;
}

HRESULT UnregisterCategories() {
    ComApartment com;
    if (!com.usable()) return com.hr;
    ITfCategoryMgr* categories = nullptr;
    HRESULT hr = CoCreateInstance(kClsidCategoryMgr, nullptr, CLSCTX_INPROC_SERVER, kIidCategoryMgr,
                                  reinterpret_cast<void**>(&categories));
    if (FAILED(hr)) return hr;
    for (const GUID* category : kCategories) {
        hr = categories->UnregisterCategory(kTextServiceClsid, *category, kTextServiceClsid);
        if (FAILED(hr)) break;
    }
    categories->Release();
    return hr;
}

}  // namespace

void UnregisterMessageWindowClass() {
    if (g_moduleInstance) UnregisterClassW(kMessageWindowClass, g_moduleInstance);
}

}  // namespace wordlark

using namespace wordlark;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) g_moduleInstance = instance;
    // Unloaded while the process goes on: the window class must not outlive the code of its procedure.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) UnregisterMessageWindowClass();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    if (g_lockCount != 0 || g_objectCount != 0) return S_FALSE;
    UnregisterMessageWindowClass();
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, kTextServiceClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) WordlarkClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    ObjectCreated();
    HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    if (!g_moduleInstance) return E_INVALIDARG;
    HRESULT hr = RegisterComServerKeys(g_moduleInstance);
    if (FAILED(hr)) return hr;
    hr = RegisterTsfProfile();
    if (FAILED(hr)) {
        DeleteComServerKeys();
        return hr;
    }
    hr = RegisterCategories();
    if (FAILED(hr)) {
        UnregisterTsfProfile();
        DeleteComServerKeys();
    }
    return hr;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    HRESULT first = UnregisterCategories();
    HRESULT second = UnregisterTsfProfile();
    HRESULT third = S_OK;
    LONG r = RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}");
    if (r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND) {
        r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}");
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) third = HRESULT_FROM_WIN32(r);
    } else {
        third = HRESULT_FROM_WIN32(r);
    }
    if (FAILED(first)) return first;
    if (FAILED(second)) return second;
    return third;
}
