// wordlark-ime-host: the text service's pipe server and commit road, run in a plain process. It serves the submit
// pipe of its own process (thread id 0, the form the desktop program uses for a target on this system), prints its
// process id on the first line of standard output and then each committed text as one JSON string per line. It
// ends when standard input closes.
//
// Options: --commit-delay-ms N   the owning thread is busy N ms before each commit (a slow application)
//          --reply-delay-ms N    the answer to a submission leaves N ms after the commit (a slow input method)
//          --no-focus            no document has the focus: every submission is refused with E_FAIL
//          --x-window            opens a focused X window that belongs to this process (_NET_WM_PID)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/pipe_names.hpp"
#include "core/text_service_queue.hpp"
#include "linux/host_window.hpp"
#include "linux/unix_submit_server.hpp"

namespace {

constexpr std::int32_t kHresultFail = static_cast<std::int32_t>(0x80004005);
constexpr std::chrono::milliseconds kCommitWait{2000};

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    int delay_ms = 0;
    int reply_delay_ms = 0;
    bool focus = true;
    bool x_window = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--commit-delay-ms" && i + 1 < argc) {
            delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--reply-delay-ms" && i + 1 < argc) {
            reply_delay_ms = std::atoi(argv[++i]);
        } else if (arg == "--no-focus") {
            focus = false;
        } else if (arg == "--x-window") {
            x_window = true;
        } else {
            std::fprintf(stderr, "wordlark-ime-host: unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    wordlark::HostWindow window;
    if (x_window) {
        std::string error;
        if (!window.Open(error)) {
            std::fprintf(stderr, "wordlark-ime-host: %s\n", error.c_str());
            return 1;
        }
    }

    wordlark::TextServiceQueue queue;
    if (delay_ms > 0)
        queue.SetBeforeEach([delay_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms)); });
    wordlark::SubmitTextFn submit = [&queue, reply_delay_ms](const std::u16string&, const std::u16string& text) {
        auto result = queue.Submit(text, kCommitWait);
        if (reply_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply_delay_ms));
        return result;
    };
    wordlark::UnixSubmitServer server(submit);
    std::string error;
    if (!server.Start(wordlark::BuildSubmitPipeName(static_cast<std::uint32_t>(::getpid()), 0), &error)) {
        std::fprintf(stderr, "wordlark-ime-host: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);

    std::thread stdin_watch([&queue] {
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        queue.Close();
    });

    queue.Run([&](const std::u16string& text) -> std::int32_t {
        if (!focus) return kHresultFail;
        auto utf8 = wordlark::Utf16ToUtf8Strict(text);
        if (!utf8) return static_cast<std::int32_t>(0x80070057);  // E_INVALIDARG: not a whole text
        std::printf("%s\n", JsonString(*utf8).c_str());
        std::fflush(stdout);
        return 0;
    });
    server.Stop();
    stdin_watch.join();
    return 0;
}
