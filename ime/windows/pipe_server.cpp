#include "pipe_server.hpp"

#include <sddl.h>

#include <string>
#include <vector>

#include "core/pipe_names.hpp"
#include "core/submit_protocol.hpp"
#include "text_service.hpp"

namespace wordlark {

namespace {

// A descriptor that grants the pipe to the user of this process alone.
struct CurrentUserSecurity {
    SECURITY_ATTRIBUTES attributes{};
    PSECURITY_DESCRIPTOR descriptor = nullptr;

    CurrentUserSecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        LPWSTR sid = nullptr;
        if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
            LocalFree(sid);
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
                attributes.nLength = sizeof attributes;
                attributes.lpSecurityDescriptor = descriptor;
                attributes.bInheritHandle = FALSE;
            }
        }
        CloseHandle(token);
    }
    ~CurrentUserSecurity() {
        if (descriptor) LocalFree(descriptor);
    }
    bool ok() const { return descriptor != nullptr; }
};

std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Waits for an overlapped operation, the stop event, or the deadline; false unless the operation completed.
bool WaitIo(HANDLE pipe, OVERLAPPED& ov, HANDLE stopEvent, DWORD limitMs, DWORD& bytes, DWORD& error) {
    HANDLE handles[2] = {ov.hEvent, stopEvent};
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, limitMs);
    if (r != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
        GetOverlappedResult(pipe, &ov, &bytes, TRUE);
        error = ERROR_OPERATION_ABORTED;
        return false;
    }
    if (!GetOverlappedResult(pipe, &ov, &bytes, FALSE)) {
        error = GetLastError();
        return false;
    }
    error = 0;
    return true;
}

DWORD MillisLeft(ULONGLONG deadline) {
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

}  // namespace

SubmitPipeServer::~SubmitPipeServer() { Stop(); }

HRESULT SubmitPipeServer::Start(WordlarkTextService* owner) {
    if (!owner || thread_) return S_OK;
    stop_ = false;
    pipeName_ = Widen(BuildSubmitPipeName(GetCurrentProcessId(), GetCurrentThreadId()));
    if (!stopEvent_) stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent_) return HRESULT_FROM_WIN32(GetLastError());
    ResetEvent(stopEvent_);
    owner->AddRef();
    owner_ = owner;
    thread_ = CreateThread(nullptr, 0, &SubmitPipeServer::ThreadMain, this, 0, nullptr);
    if (!thread_) {
        HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        owner_ = nullptr;
        owner->Release();
        return hr;
    }
    return S_OK;
}

void SubmitPipeServer::Stop() {
    stop_ = true;
    if (thread_) {
        SetEvent(stopEvent_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (stopEvent_) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    if (WordlarkTextService* owner = owner_) {
        owner_ = nullptr;
        owner->Release();  // can be the last reference
    }
}

DWORD WINAPI SubmitPipeServer::ThreadMain(void* self) {
    static_cast<SubmitPipeServer*>(self)->Loop();
    return 0;
}

void SubmitPipeServer::Loop() {
    CurrentUserSecurity security;
    if (!security.ok()) return;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return;
    while (!stop_) {
        HANDLE pipe = CreateNamedPipeW(
            pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0,
            &security.attributes);
        if (pipe == INVALID_HANDLE_VALUE) break;
        ResetEvent(ov.hEvent);
        bool connected = false;
        if (ConnectNamedPipe(pipe, &ov)) {
            connected = true;
        } else {
            DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                DWORD bytes = 0;
                connected = WaitIo(pipe, ov, stopEvent_, INFINITE, bytes, error);
            }
        }
        if (connected && !stop_) Serve(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }
    CloseHandle(ov.hEvent);
}

void SubmitPipeServer::Serve(HANDLE pipe) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return;
    const ULONGLONG readDeadline = GetTickCount64() + kPipeIoLimitMs;
    ReadFn read = [&](char* buffer, std::size_t capacity) -> ReadChunk {
        ResetEvent(ov.hEvent);
        DWORD bytes = 0, error = 0;
        if (!ReadFile(pipe, buffer, static_cast<DWORD>(capacity), &bytes, &ov)) {
            error = GetLastError();
            if (error == ERROR_IO_PENDING && WaitIo(pipe, ov, stopEvent_, MillisLeft(readDeadline), bytes, error))
                return {ReadOutcome::Data, bytes};
            if (error == ERROR_MORE_DATA) return {ReadOutcome::MoreData, bytes};
            return {ReadOutcome::Failed, 0};
        }
        return {ReadOutcome::Data, bytes};
    };
    std::string line;
    if (ReadRequestLine(read, [&] { return stop_.load(); }, line)) {
        SubmitTextFn submit = [this](const std::u16string& sessionId, const std::u16string& text) -> std::int32_t {
            return owner_->SubmitText(sessionId, text);
        };
        auto response = HandleSubmitRequest(line, owner_ ? &submit : nullptr);
        if (response) {
            ResetEvent(ov.hEvent);
            DWORD bytes = 0, error = 0;
            if (!WriteFile(pipe, response->data(), static_cast<DWORD>(response->size()), &bytes, &ov) &&
                GetLastError() == ERROR_IO_PENDING)
                WaitIo(pipe, ov, stopEvent_, kPipeIoLimitMs, bytes, error);
            // Give the client a bounded time to read the answer and close its end.
            char probe[16];
            ResetEvent(ov.hEvent);
            if (!ReadFile(pipe, probe, sizeof probe, &bytes, &ov) && GetLastError() == ERROR_IO_PENDING)
                WaitIo(pipe, ov, stopEvent_, kPipeIoLimitMs, bytes, error);
        }
    }
    CloseHandle(ov.hEvent);
}

}  // namespace wordlark
