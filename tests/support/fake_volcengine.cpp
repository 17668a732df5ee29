#include "support/fake_volcengine.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "asr/volcengine/volcengine_protocol.hpp"

namespace qm::testsupport {

FakeVolcengine::FakeVolcengine(std::string final_text)
    : text(std::move(final_text)), server(true, [this](WsPeer& peer) { serve(peer); }) {}

FakeVolcengine::Bytes FakeVolcengine::received() {
    std::lock_guard lock(mutex);
    return audio;
}

std::size_t FakeVolcengine::received_bytes() {
    std::lock_guard lock(mutex);
    return audio.size();
}

int FakeVolcengine::finished() {
    std::lock_guard lock(mutex);
    return answered;
}

void FakeVolcengine::serve(WsPeer& peer) {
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
            if (++frames % partial_every == 0 && next_partial < partials.size()) partial = partials[next_partial++];
        }
        if (partial) {
            const std::string json = nlohmann::json{{"result", {{"text", *partial}}}}.dump();
            peer.send_binary(volc::encode_frame(volc::kFullServerResponse, volc::kFlagsSequence,
                                                volc::kSerializationJson, Bytes(json.begin(), json.end()), frames));
        }
        if ((f[1] & 0x0F) == volc::kFlagsLastSequence) break;
    }
    std::string final_text;
    {
        std::lock_guard lock(mutex);
        final_text = text;
    }
    const std::string json = nlohmann::json{{"result", {{"text", final_text}}}}.dump();
    peer.send_binary(volc::encode_frame(volc::kFullServerResponse, volc::kFlagsLast, volc::kSerializationJson,
                                        Bytes(json.begin(), json.end()), std::nullopt));
    {
        std::lock_guard lock(mutex);
        ++answered;
    }
    peer.read();
}

}  // namespace qm::testsupport
