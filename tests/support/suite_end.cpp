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

class WorkersEnd final : public ::testing::Environment {
public:
    void TearDown() override {
        if (!qm::close_workers(kWorkersEndLimit))
            std::fprintf(stderr, "[suite end] jobs of the worker lane still ran after %lld s\n",
                         static_cast<long long>(kWorkersEndLimit.count()));
    }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new WorkersEnd);

}  // namespace
