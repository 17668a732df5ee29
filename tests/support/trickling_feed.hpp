#pragma once
// A download that trickles: an answer that names `size` bytes and sends `bytes_per_second` of them, one piece a
// second, until the test ends (20 s at most, so that a client without an end of its own still comes back and fails
// its test instead of hanging it).
#include <atomic>
#include <cstddef>
#include <string>

#include "support/scripted_http_server.hpp"

namespace qm::testsupport {

class TricklingFeed {
public:
    TricklingFeed(std::size_t size, std::size_t bytes_per_second);
    ~TricklingFeed();
    TricklingFeed(const TricklingFeed&) = delete;
    TricklingFeed& operator=(const TricklingFeed&) = delete;

    std::string url() const;
    std::size_t requests() const;

private:
    std::atomic<bool> released_{false};
    ScriptedHttpServer server_;
};

}  // namespace qm::testsupport
