#pragma once
// The HTTP/2 side of a connection that starts with the HTTP/2 preface (prior knowledge, no ALPN): bytes in, bytes
// out, each request answered by the route function. The connection does the reading and writing.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "remote_server/routes.hpp"

namespace qm::remote {

class H2Session {
public:
    using RouteFn = std::function<RouteResponse(std::string_view method, std::string_view path)>;
    explicit H2Session(RouteFn route);
    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // Feeds received bytes; false when the peer broke the protocol (the connection then ends).
    bool receive(std::string_view bytes);
    // What is to be sent now (may be empty).
    std::string take_output();
    // False once both sides are done (GOAWAY or a fatal error).
    bool alive() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::remote
