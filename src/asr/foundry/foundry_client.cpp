#include "asr/foundry/foundry_client.hpp"

#include <nlohmann/json.hpp>

#include <climits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace qm::asr::foundry {

namespace {

// The command envelope of the native library, as its exports take it.
struct NativeRequest {
    const char* command;
    std::int32_t command_length;
    const char* data;
    std::int32_t data_length;
};
struct NativeResponse {
    void* data;
    std::int32_t data_length;
    void* error;
    std::int32_t error_length;
};
using NativeCallback = std::int32_t (*)(const void* bytes, std::int32_t length, void* context);
using ExecuteCommand = void (*)(NativeRequest*, NativeResponse*);
using ExecuteCommandWithCallback = void (*)(NativeRequest*, NativeResponse*, NativeCallback, void*);

std::int32_t forward_progress(const void* bytes, std::int32_t length, void* context) {
    const auto* progress = static_cast<const ProgressText*>(context);
    if (progress && *progress && bytes && length > 0)
        (*progress)(std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    return 0;
}

// The library's text: the given length when it is sound, else up to the terminating NUL.
std::string take_text(void* text, std::int32_t length) {
    if (!text) return {};
    std::string out = length > 0 ? std::string(static_cast<const char*>(text), static_cast<std::size_t>(length))
                                 : std::string(static_cast<const char*>(text));
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    platform::free_native_text(text);
    return out;
}

std::optional<std::string> string_field(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string model_params(const std::string& model_id) {
    return nlohmann::json{{"Params", {{"Model", model_id}}}}.dump();
}

Result<std::shared_ptr<FoundryClient>> FoundryClient::create(
    const std::vector<std::pair<std::string, std::string>>& config) {
    std::optional<std::string> core;
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [k, v] : config) {
        params[k] = v;
        if (k == "FoundryLocalCorePath") core = v;
    }
    if (!core) return fail("Foundry Local core library not found in the runtime folder");
    auto library = platform::NativeLibrary::load(*core);
    if (!library) return fail(Error(library.error()).context(fmt::format("load {}", *core)));
    std::shared_ptr<FoundryClient> client(new FoundryClient());
    client->library_ = *library;
    client->execute_ = (*library)->symbol("execute_command");
    client->execute_with_callback_ = (*library)->symbol("execute_command_with_callback");
    if (!client->execute_ || !client->execute_with_callback_)
        return fail(fmt::format("{} does not export the Foundry Local commands", *core));
    if (auto init = client->execute("initialize", nlohmann::json{{"Params", params}}.dump()); !init)
        return fail(init.error().context("initialize Foundry Local runtime"));
    auto name = client->execute("get_catalog_name", "");
    client->catalog_name_ = name && !name->empty() ? *name : std::string("default");
    if (auto listed = client->refresh_catalog(); !listed) return fail(listed.error());
    return client;
}

Result<std::string> FoundryClient::execute(std::string_view command, std::string_view data,
                                           const ProgressText& progress) const {
    if (command.size() > static_cast<std::size_t>(INT32_MAX) || data.size() > static_cast<std::size_t>(INT32_MAX))
        return fail(fmt::format("{}: request too large for the native runtime", command));
    const std::string cmd(command), body(data);
    NativeRequest request{cmd.c_str(), static_cast<std::int32_t>(cmd.size()), body.c_str(),
                          static_cast<std::int32_t>(body.size())};
    NativeResponse response{};
    if (progress) {
        reinterpret_cast<ExecuteCommandWithCallback>(execute_with_callback_)(
            &request, &response, forward_progress, const_cast<ProgressText*>(&progress));
    } else {
        reinterpret_cast<ExecuteCommand>(execute_)(&request, &response);
    }
    std::string error = take_text(response.error, response.error_length);
    std::string answer = take_text(response.data, response.data_length);
    if (!error.empty()) return fail(std::move(error));
    return answer;
}

Status FoundryClient::refresh_catalog() {
    auto list = execute("get_model_list", "");
    if (!list) return fail(list.error().context("get Foundry Local model list"));
    nlohmann::json doc = nlohmann::json::parse(list->empty() ? std::string("[]") : *list, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return fail("Foundry Local model list is not a JSON array");
    std::vector<FoundryModelInfo> models;
    for (const auto& m : doc) {
        if (!m.is_object()) continue;
        auto id = string_field(m, "id");
        auto alias = string_field(m, "alias");
        if (!id || !alias) continue;
        FoundryModelInfo info{*id, *alias, string_field(m, "displayName"), false, std::nullopt};
        if (auto c = m.find("cached"); c != m.end() && c->is_boolean()) info.cached = c->get<bool>();
        if (auto s = m.find("fileSizeMb"); s != m.end() && s->is_number_unsigned())
            info.file_size_mb = s->get<std::uint64_t>();
        models.push_back(std::move(info));
    }
    std::lock_guard lock(catalog_mutex_);
    models_ = std::move(models);
    return {};
}

Result<FoundryModelInfo> FoundryClient::lookup(std::string_view alias) const {
    std::lock_guard lock(catalog_mutex_);
    const FoundryModelInfo* first = nullptr;
    for (const auto& m : models_) {
        if (m.alias != alias) continue;
        if (m.cached) return m;
        if (!first) first = &m;
    }
    if (first) return *first;
    return fail(fmt::format("model {} is not in the Foundry Local catalog", alias));
}

Result<bool> FoundryClient::is_cached(const std::string& model_id) const {
    auto answer = execute("get_cached_models", "");
    if (!answer) return fail(answer.error());
    if (text::trim(*answer).empty()) return false;
    nlohmann::json ids = nlohmann::json::parse(*answer, nullptr, false);
    if (ids.is_discarded() || !ids.is_array()) return fail("cached model list is not a JSON array");
    for (const auto& id : ids)
        if (id.is_string() && id.get<std::string>() == model_id) return true;
    return false;
}

Status FoundryClient::download_and_register_eps(
    const std::function<void(std::string_view name, double percent)>& progress) const {
    ProgressText split = [&](std::string_view piece) {
        const auto bar = piece.find('|');
        if (bar == std::string_view::npos || !progress) return;
        const std::string number(text::trim(piece.substr(bar + 1)));
        char* end = nullptr;
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || end != number.c_str() + number.size()) return;
        progress(piece.substr(0, bar), value);
    };
    auto answer = execute("download_and_register_eps", "", split);
    if (!answer) return fail(answer.error());
    nlohmann::json doc = nlohmann::json::parse(*answer, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("Success") || !doc.contains("Status") ||
        !doc.contains("RegisteredEps") || !doc.contains("FailedEps"))
        return fail("unexpected answer to the execution-provider registration");
    return {};
}

Status FoundryClient::download(const std::string& model_id, const ProgressText& progress) const {
    ProgressText forward = progress ? progress : ProgressText([](std::string_view) {});
    if (auto a = execute("download_model", model_params(model_id), forward); !a) return fail(a.error());
    return {};
}

Status FoundryClient::load(const std::string& model_id) const {
    if (auto a = execute("load_model", model_params(model_id)); !a) return fail(a.error());
    return {};
}

Status FoundryClient::unload(const std::string& model_id) const {
    if (auto a = execute("unload_model", model_params(model_id)); !a) return fail(a.error());
    return {};
}

Result<std::string> FoundryClient::path(const std::string& model_id) const {
    return execute("get_model_path", model_params(model_id));
}

Status FoundryClient::remove_cached(const std::string& model_id) const {
    if (auto a = execute("remove_cached_model", model_params(model_id)); !a) return fail(a.error());
    return {};
}

}  // namespace qm::asr::foundry
