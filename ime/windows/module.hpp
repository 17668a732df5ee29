#pragma once
// Module state of the text-service DLL: its instance handle and the object and lock counters that decide
// whether it may be unloaded.
#include <windows.h>

namespace wordlark {

extern HINSTANCE g_moduleInstance;
extern LONG g_objectCount;
extern LONG g_lockCount;

inline void ObjectCreated() { InterlockedIncrement(&g_objectCount); }
inline void ObjectDestroyed() { InterlockedDecrement(&g_objectCount); }

// {6B9F3F4F-5EE7-42D6-9C61-9F80B03A5D7D}
inline constexpr GUID kTextServiceClsid = {0x6b9f3f4f, 0x5ee7, 0x42d6, {0x9c, 0x61, 0x9f, 0x80, 0xb0, 0x3a, 0x5d, 0x7d}};
// {9B5F5E04-23F6-47DA-9A26-D221F6C3F02E}
inline constexpr GUID kLanguageProfileId = {0x9b5f5e04, 0x23f6, 0x47da, {0x9a, 0x26, 0xd2, 0x21, 0xf6, 0xc3, 0xf0, 0x2e}};
inline constexpr LANGID kLanguageId = 0x0804;
inline constexpr wchar_t kDisplayName[] = L"\u9752\u79be\u667a\u8bed\u8f93\u5165\u6cd5";  // 青禾智语输入法
inline constexpr wchar_t kMessageWindowClass[] = L"WordlarkImeMessageWindow";

// Unregisters the message-window class of this module (when no window of it is left).
void UnregisterMessageWindowClass();

}  // namespace wordlark
