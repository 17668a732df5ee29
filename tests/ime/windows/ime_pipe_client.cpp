// A minimal submit-pipe client for the Wine tests: connects to the pipe of the given process and thread, checks
// that the server is that process, writes one request line and prints the reply line.
// Usage: ime_pipe_client <pid> <tid> <sessionId> <text>
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::string name = std::string("\\\\.\\pipe\\WordlarkImeSubmit-") + argv[1] + "-" + argv[2];
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 200 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        if (!WaitNamedPipeA(name.c_str(), 50)) {
            Sleep(25);
            continue;
        }
        pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        std::printf("connect failed %lu\n", GetLastError());
        return 3;
    }
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || server != std::stoul(argv[1])) {
        std::printf("server process mismatch %lu\n", server);
        return 4;
    }
    std::string request = std::string("{\"type\":\"submitText\",\"protocolVersion\":1,\"sessionId\":\"") + argv[3] +
                          "\",\"text\":\"" + argv[4] + "\",\"createdAt\":\"2026-12-17T00:00:00+00:00\"}\n";
    DWORD written = 0;
    if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) return 5;
    std::string reply;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        reply.append(buffer, got);
        if (reply.find('\n') != std::string::npos) break;
    }
    CloseHandle(pipe);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return reply.empty() ? 6 : 0;
}
