#pragma once
// A Volcengine streaming-recognition service on 127.0.0.1 (wss, with the test certificate): each connection
// collects the audio frames the client sends and answers its last packet with the final result `text`.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_ws_server.hpp"

namespace qm::testsupport {

struct FakeVolcengine {
    using Bytes = std::vector<std::uint8_t>;

    explicit FakeVolcengine(std::string final_text = {});

    // The audio of every connection so far, in the order received.
    Bytes received();
    std::size_t received_bytes();
    // Connections whose last packet has been answered.
    int finished();

    std::mutex mutex;
    Bytes audio;
    int answered = 0;
    std::string text;
    // Partial results heard while the user speaks: after every `partial_every` audio frames the next one of these
    // (each the whole text heard so far) is sent as a result that is not final.
    std::vector<std::string> partials;
    int partial_every = 10;
    // Last, so that it stops (and its connections end) before the record above goes.
    FakeWsServer server;

private:
    void serve(WsPeer& peer);
};

}  // namespace qm::testsupport
