// Linked into every suite. A suite ends as the program does: once its tests have run, and before the exit handlers
// (the TLS library's clean-up among them), the process's worker lane is closed and the jobs still running are given
// time to finish, so that none of them (a recognizer connection's network loop freeing its TLS context, say) meets
// a library that has already been cleaned up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/deadline.hpp"

namespace {

constexpr auto kWorkersEndLimit = std::chrono::seconds(30);

// At the program's end, once: after every round of a repeated run, not after each.
class WorkersEnd final : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        if (!qm::close_workers(kWorkersEndLimit))
            std::fprintf(stderr, "[suite end] jobs of the worker lane still ran after %lld s\n",
                         static_cast<long long>(kWorkersEndLimit.count()));
    }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new WorkersEnd);  // the listeners own it
    return true;
}();

}  // namespace
