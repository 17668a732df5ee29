#pragma once
// A download that trickles: an answer that names `size` bytes and sends `bytes_per_second` of them, one piece a
// second, until the test ends (20 s at most, so that a client without an end of its own still comes back and fails
// its test instead of hanging it).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "support/scripted_http_server.hpp"

namespace qm::testsupport {

class TricklingFeed {
public:
    TricklingFeed(std::size_t size, std::size_t bytes_per_second)
        : server_([this, size, bytes_per_second](const RecordedRequest&, ScriptedConnection& c) {
              if (!c.head(200, "application/octet-stream", fmt::format("Content-Length: {}\r\n", size))) return;
              for (int i = 0; i < 20 && !released_; ++i)
                  if (!c.write(std::string(bytes_per_second, 't')) || !c.pause(std::chrono::seconds(1))) return;
          }) {}
    ~TricklingFeed() { released_ = true; }
    TricklingFeed(const TricklingFeed&) = delete;
    TricklingFeed& operator=(const TricklingFeed&) = delete;

    std::string url() const { return server_.base() + "/download/quillmate"; }
    std::size_t requests() const { return server_.request_count(); }

private:
    std::atomic<bool> released_{false};
    ScriptedHttpServer server_;
};

}  // namespace qm::testsupport
