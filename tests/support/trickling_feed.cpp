#include "support/trickling_feed.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qm::testsupport {

TricklingFeed::TricklingFeed(std::size_t size, std::size_t bytes_per_second)
    : server_([this, size, bytes_per_second](const RecordedRequest&, ScriptedConnection& c) {
          if (!c.head(200, "application/octet-stream", fmt::format("Content-Length: {}\r\n", size))) return;
          for (int i = 0; i < 20 && !released_; ++i)
              if (!c.write(std::string(bytes_per_second, 't')) || !c.pause(std::chrono::seconds(1))) return;
      }) {}

TricklingFeed::~TricklingFeed() { released_ = true; }

std::string TricklingFeed::url() const { return server_.base() + "/download/quillmate"; }

std::size_t TricklingFeed::requests() const { return server_.request_count(); }

}  // namespace qm::testsupport
