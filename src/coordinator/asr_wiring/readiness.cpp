#include "coordinator/asr_wiring/readiness.hpp"

#include <fmt/format.h>

#include "asr/sherpa/sherpa_catalog.hpp"
#include "asr/sherpa/sherpa_runtime.hpp"
#include "core/text.hpp"
#include "coordinator/asr_wiring/provider_wiring.hpp"
#include "coordinator/coordinator.hpp"
#include "framework/event_names.hpp"
#include "json/writer.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_accessors.hpp"

namespace qm::coord {

std::optional<std::string> check_asr_ready() {
    const std::string id = creds::active_asr_provider_id();
    if (id == kProviderLocalQwen3) return std::string(kLocalQwen3MacOnly);
    if (id == kProviderAppleSpeech) return std::string(kAppleSpeechMacOnly);
    if (id == kProviderSherpa || id == kProviderFoundry) return std::nullopt;
    if (is_openai_transcription_provider(id) || id == kProviderMimo || id == kProviderBailian) {
        const std::string key = creds::read_credential_value(creds::CredentialKey::AsrApiKey).value_or(std::string());
        if (text::trim(key).empty()) return std::string(kAsrApiKeyMissing);
        return std::nullopt;
    }
    const creds::VolcengineAsrConfig config = creds::volcengine_asr_config();
    if (text::trim(config.app_key).empty() || text::trim(config.access_key).empty())
        return std::string(kVolcengineKeysMissing);
    return std::nullopt;
}

namespace {

// The model the local sherpa-onnx provider would use, looked at as its load does: a model held loaded needs no
// files, any other one its complete set in its folder. A folder that cannot be resolved, or a Coordinator without
// the engine's runtime, leaves the answer to the session's own start.
std::optional<std::string> sherpa_model_missing_message(Coordinator& c) {
    const std::shared_ptr<asr::SherpaOnnxRuntime> runtime = c.sherpa_runtime;
    if (!runtime) return std::nullopt;
    const std::string alias = chosen_sherpa_alias(c);
    if (asr::sherpa_loaded_alias(*runtime, alias)) return std::nullopt;
    auto dir = asr::sherpa_model_dir(runtime->models_root, alias);
    if (!dir) {
        log::warn("[coord] sherpa-onnx model folder of {} unavailable: {}", alias, dir.error().full_text());
        return std::nullopt;
    }
    auto present = asr::check_sherpa_model_files(alias, *dir);
    if (present) return std::nullopt;
    log::warn("[coord] chosen sherpa-onnx model {} cannot be used: {}", alias, present.error());
    auto spec = asr::sherpa_model_spec(alias);
    return fmt::format(fmt::runtime(kLocalModelMissing), spec ? std::string(spec->display_name) : alias);
}

}  // namespace

std::optional<std::string> local_engine_missing_message(Coordinator& c, std::string_view provider_id) {
    if (provider_id == kProviderFoundry && !c.services().local_engines->foundry_available())
        return std::string(kFoundryEngineMissing);
    if (provider_id == kProviderSherpa) return sherpa_model_missing_message(c);
    return std::nullopt;
}

std::optional<std::string> microphone_denied_message(Coordinator& c) {
    if (c.services().microphone_consent_denied()) return std::string(kMicrophoneDenied);
    return std::nullopt;
}

void emit_local_asr_engine_changed(Coordinator& c) {
    const std::uint32_t keep = c.preferences_snapshot().localAsrKeepLoadedSecs;
    json::Writer w(json::Layout::Compact);
    w.begin_object().key("loaded").boolean(false).key("modelId").null().key("keepLoadedSecs").unsigned_integer(keep)
        .end_object();
    const framework::AppHandle app = c.app_handle();
    if (!app) return;
    (void)app.emit_text(event::kLocalAsrEngineChanged, w.text());
}

}  // namespace qm::coord
