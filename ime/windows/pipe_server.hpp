#pragma once
// The submit pipe server of one text service: a worker thread that serves one connection at a time. Every wait
// of the worker also watches a stop event, and every read and write has a time limit, so stopping never hangs
// on a client. The pipe admits only clients of the same user on this machine, and the server refuses to run when
// another process already holds the name.
#include <windows.h>

#include <atomic>
#include <string>

namespace wordlark {

class WordlarkTextService;

inline constexpr DWORD kPipeIoLimitMs = 2000;

class SubmitPipeServer {
public:
    SubmitPipeServer() = default;
    ~SubmitPipeServer();
    SubmitPipeServer(const SubmitPipeServer&) = delete;
    SubmitPipeServer& operator=(const SubmitPipeServer&) = delete;

    // Starts the worker for this service (which it holds a reference on until stopped); the name is built from
    // the calling thread. Fails without ending anything when the worker cannot be started.
    HRESULT Start(WordlarkTextService* owner);
    void Stop();

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Loop();
    void Serve(HANDLE pipe);

    std::atomic<bool> stop_{false};
    HANDLE thread_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    std::wstring pipeName_;
    WordlarkTextService* owner_ = nullptr;
};

}  // namespace wordlark
