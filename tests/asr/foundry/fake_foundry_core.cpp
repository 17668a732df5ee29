// A stand-in for the Foundry Local core library, built by the tests and loaded through the platform loader. It
// answers the command envelope with a small model catalog, downloads, loads, unloads and transcriptions, and is
// steered by "fake-control.json" in the AppDataDir it was initialised with (read at every command):
//   {"fail": {"<command>": "<error text>"}, "fail_for": {"<command>": {"<model id>": "<error text>"}},
//    "hold": {"<command>": "<file>"}, "text": "<transcript>", "cached": ["<model id>", ...]}
// Every command is appended to "fake-calls.log" there as one line: the command, a space, its data. A held command
// waits (at most a minute) until its file exists before it answers, and then adds the line "returned <command>".
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

struct Request {
    const char* command;
    std::int32_t command_length;
    const char* data;
    std::int32_t data_length;
};
struct Response {
    void* data;
    std::int32_t data_length;
    void* error;
    std::int32_t error_length;
};
using Callback = std::int32_t (*)(const void*, std::int32_t, void*);

std::mutex g_mutex;
std::string g_app_data;
std::string g_cache;
std::set<std::string> g_cached;
std::set<std::string> g_loaded;

const char* kAliases[] = {"whisper-small", "whisper-medium", "whisper-large-v3-turbo", "whisper-base", "whisper-tiny"};

std::string model_id(const std::string& alias) { return alias + "-generic-cpu:1"; }

void put(void*& where, std::int32_t& length, const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    where = p;
    length = static_cast<std::int32_t>(text.size());
}

nlohmann::json control() {
    std::ifstream in(g_app_data + "/fake-control.json");
    if (!in) return nlohmann::json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

void log_call(const std::string& command, const std::string& data) {
    std::ofstream out(g_app_data + "/fake-calls.log", std::ios::app);
    out << command << ' ' << data << '\n';
}

std::string model_of(const std::string& data) {
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (!j.is_object() || !j.contains("Params") || !j["Params"].contains("Model")) return {};
    return j["Params"]["Model"].get<std::string>();
}

void run(Request* req, Response* resp, Callback cb, void* ctx) {
    const std::string command(req->command, static_cast<std::size_t>(req->command_length));
    const std::string data(req->data ? req->data : "", static_cast<std::size_t>(req->data_length));
    nlohmann::json ctl;
    {
        std::lock_guard lock(g_mutex);
        if (command == "initialize") {
            auto j = nlohmann::json::parse(data, nullptr, false);
            g_app_data = j["Params"].value("AppDataDir", std::string("."));
            g_cache = j["Params"].value("ModelCacheDir", std::string("."));
            g_cached.clear();
            g_loaded.clear();
        }
        log_call(command, data);
        ctl = control();
        if (ctl.contains("cached"))
            for (const auto& id : ctl["cached"]) g_cached.insert(id.get<std::string>());
    }
    auto notify = [&](const std::string& piece) {
        if (cb) cb(piece.data(), static_cast<std::int32_t>(piece.size()), ctx);
    };
    // A held command tells when it returns, whichever way it answers.
    struct Returned {
        const std::string* command = nullptr;
        ~Returned() {
            if (!command) return;
            std::lock_guard lock(g_mutex);
            log_call("returned", *command);
        }
    } returned;
    if (ctl.contains("hold") && ctl["hold"].contains(command)) {
        returned.command = &command;
        const std::string file = ctl["hold"][command].get<std::string>();
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::ifstream(file) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (ctl.contains("fail") && ctl["fail"].contains(command)) {
        put(resp->error, resp->error_length, ctl["fail"][command].get<std::string>());
        return;
    }
    if (ctl.contains("fail_for") && ctl["fail_for"].contains(command) &&
        ctl["fail_for"][command].contains(model_of(data))) {
        put(resp->error, resp->error_length, ctl["fail_for"][command][model_of(data)].get<std::string>());
        return;
    }
    std::lock_guard lock(g_mutex);
    std::string answer;
    if (command == "get_catalog_name") {
        answer = "fake-catalog";
    } else if (command == "get_model_list") {
        nlohmann::json list = nlohmann::json::array();
        for (const char* alias : kAliases)
            list.push_back({{"id", model_id(alias)}, {"alias", alias}, {"displayName", std::string("Fake ") + alias},
                            {"cached", false}, {"fileSizeMb", 42}});
        answer = list.dump();
    } else if (command == "download_and_register_eps") {
        notify("CPUExecutionProvider|50");
        notify("no bar here");
        notify("CPUExecutionProvider|100");
        answer = R"({"Success":true,"Status":"ok","RegisteredEps":["CPUExecutionProvider"],"FailedEps":[]})";
    } else if (command == "get_cached_models") {
        nlohmann::json ids = nlohmann::json::array();
        for (const auto& id : g_cached) ids.push_back(id);
        answer = ids.dump();
    } else if (command == "download_model") {
        for (const char* step : {"0", "37.5", "not a number", "100"}) notify(step);
        g_cached.insert(model_of(data));
    } else if (command == "load_model") {
        // One model at a time: a second load while another is loaded is the client's fault.
        if (!g_loaded.empty() && !g_loaded.contains(model_of(data))) {
            put(resp->error, resp->error_length, "another model is still loaded: " + *g_loaded.begin());
            return;
        }
        g_loaded.insert(model_of(data));
    } else if (command == "unload_model") {
        g_loaded.erase(model_of(data));
    } else if (command == "get_model_path") {
        answer = g_cache + "/models/" + model_of(data);
    } else if (command == "remove_cached_model") {
        g_cached.erase(model_of(data));
    } else if (command == "audio_transcribe") {
        auto outer = nlohmann::json::parse(data, nullptr, false);
        auto inner = nlohmann::json::parse(outer["Params"]["OpenAICreateRequest"].get<std::string>(), nullptr, false);
        std::ifstream wav(inner["FileName"].get<std::string>(), std::ios::binary);
        char riff[4] = {};
        if (!wav.read(riff, 4) || std::memcmp(riff, "RIFF", 4) != 0) {
            put(resp->error, resp->error_length, "cannot read the audio file");
            return;
        }
        if (!g_loaded.contains(inner["Model"].get<std::string>())) {
            put(resp->error, resp->error_length, "model not loaded");
            return;
        }
        answer = nlohmann::json{{"text", ctl.value("text", std::string("  fake transcript \n"))}, {"language", "en"},
                                {"duration", 1.0}, {"segments", nlohmann::json::array()}}
                     .dump();
    } else if (command != "initialize") {
        put(resp->error, resp->error_length, "unknown command " + command);
        return;
    }
    if (!answer.empty()) put(resp->data, resp->data_length, answer);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void execute_command(Request* req, Response* resp) {
    run(req, resp, nullptr, nullptr);
}

extern "C" __attribute__((visibility("default"))) void execute_command_with_callback(Request* req, Response* resp,
                                                                                      Callback cb, void* ctx) {
    run(req, resp, cb, ctx);
}
