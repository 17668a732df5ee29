#pragma once
// A Volcengine streaming-recognition service on 127.0.0.1 (wss, with the test certificate): each connection
// collects the audio frames the client sends and answers its last packet with the final result `text`.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/volcengine/volcengine_protocol.hpp"
#include "support/fake_ws_server.hpp"

namespace qm::testsupport {

struct FakeVolcengine {
    using Bytes = std::vector<std::uint8_t>;

    explicit FakeVolcengine(std::string final_text = {}) : text(std::move(final_text)) {}

    // The audio of every connection so far, in the order received.
    Bytes received() {
        std::lock_guard lock(mutex);
        return audio;
    }
    std::size_t received_bytes() {
        std::lock_guard lock(mutex);
        return audio.size();
    }
    // Connections whose last packet has been answered.
    int finished() {
        std::lock_guard lock(mutex);
        return answered;
    }

    std::mutex mutex;
    Bytes audio;
    int answered = 0;
    std::string text;
    // Partial results heard while the user speaks: after every `partial_every` audio frames the next one of these
    // (each the whole text heard so far) is sent as a result that is not final.
    std::vector<std::string> partials;
    int partial_every = 10;
    FakeWsServer server{true, [this](WsPeer& peer) {
                            namespace volc = asr::volcengine;
                            int frames = 0;
                            std::size_t next_partial = 0;
                            while (auto m = peer.read()) {
                                const Bytes f(m->data.begin(), m->data.end());
                                if (f.size() < 12 || (f[1] >> 4) != volc::kAudioOnlyRequest) continue;
                                std::optional<std::string> partial;
                                {
                                    std::lock_guard lock(mutex);
                                    audio.insert(audio.end(), f.begin() + 12, f.end());
                                    if (++frames % partial_every == 0 && next_partial < partials.size())
                                        partial = partials[next_partial++];
                                }
                                if (partial) {
                                    const std::string json = nlohmann::json{{"result", {{"text", *partial}}}}.dump();
                                    peer.send_binary(volc::encode_frame(volc::kFullServerResponse, volc::kFlagsSequence,
                                                                        volc::kSerializationJson,
                                                                        Bytes(json.begin(), json.end()), frames));
                                }
                                if ((f[1] & 0x0F) == volc::kFlagsLastSequence) break;
                            }
                            std::string final_text;
                            {
                                std::lock_guard lock(mutex);
                                final_text = text;
                            }
                            const std::string json = nlohmann::json{{"result", {{"text", final_text}}}}.dump();
                            peer.send_binary(volc::encode_frame(volc::kFullServerResponse, volc::kFlagsLast,
                                                                volc::kSerializationJson,
                                                                Bytes(json.begin(), json.end()), std::nullopt));
                            {
                                std::lock_guard lock(mutex);
                                ++answered;
                            }
                            peer.read();
                        }};
};

}  // namespace qm::testsupport
