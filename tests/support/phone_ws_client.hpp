#pragma once
// A phone's first exchange with the program's phone server, as a test phone makes it: TLS (any certificate) and the
// WebSocket upgrade to wss://localhost:<port>/ws from a source address of its own (a 127.x address, so that a test
// can play many devices), then its first text message. The body is in phone_ws_client.cpp (qm_test_ws).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::testsupport {

// Sends `first` as the first message and returns the server's answer; none when the connection failed or closed
// without one, or nothing came within `limit`.
std::optional<std::string> phone_first_answer(std::uint16_t port, const std::string& source, const std::string& first,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qm::testsupport
