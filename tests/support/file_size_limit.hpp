#pragma once
// Makes every file write of this process past `bytes` fail as on a full disk (EFBIG instead of the signal), for
// the lifetime of the object. Keep the window short: it holds for every thread of the test program.
#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace qm::testsupport {

class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(std::size_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace qm::testsupport
