#include "coordinator/remote_input/remote_input.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"
#include "platform/known_folders.hpp"
#include "remote_server/certificate.hpp"
#include "remote_server/pin.hpp"

namespace qm::coord {

namespace {

std::mutex settings_mutex;
RemoteInputSettings& settings_slot() {
    static RemoteInputSettings settings;
    return settings;
}
RemoteInputSettings current_settings() {
    std::lock_guard lock(settings_mutex);
    return settings_slot();
}

// Start runs never overlap (one Coordinator per process).
std::mutex& start_lock() {
    static std::mutex lock;
    return lock;
}

// Addresses that paired before: they outlive a restart of the server, not the process.
std::shared_ptr<remote::TrustedAddresses> trusted_addresses() {
    static auto trusted = std::make_shared<remote::TrustedAddresses>();
    return trusted;
}

struct RunningServer {
    std::unique_ptr<remote::RemoteServer> server;
    std::uint16_t port = 0;
    // The machine's private addresses that this run listens on and names in its certificate: the only ones a
    // phone can open the page at, whatever the interfaces say later.
    std::vector<std::string> served;
};

std::shared_ptr<RunningServer> running_of(const std::shared_ptr<void>& slot) {
    return std::static_pointer_cast<RunningServer>(slot);
}

platform::InterfaceAddressLister interfaces() {
    auto s = current_settings();
    return s.interfaces ? s.interfaces : platform::system_interface_addresses();
}

std::optional<std::filesystem::path> data_dir_of(const framework::AppHandle& app) {
    auto s = current_settings();
    if (s.data_dir) return s.data_dir(app);
    auto roaming = platform::roaming_app_data();
    if (!roaming) return std::nullopt;
    return *roaming / (app ? app.identifier() : std::string("com.tarnwick.quillmate"));
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string item(text.substr(0, comma));
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Loopback and the private local-network addresses; never a public interface.
std::vector<std::string> bind_addresses(const std::vector<std::string>& private_ips) {
    auto s = current_settings();
    if (s.bind_addresses) return *s.bind_addresses;
    if (const char* env = std::getenv("QUILLMATE_REMOTE_BIND"); env && *env) return split_list(env);
    std::vector<std::string> out{"127.0.0.1"};
    out.insert(out.end(), private_ips.begin(), private_ips.end());
    return out;
}

// The phone's side of the one dictation.
class CoordinatorPhoneDictation final : public remote::PhoneDictation {
public:
    CoordinatorPhoneDictation(std::weak_ptr<Coordinator> c, framework::AppHandle app)
        : c_(std::move(c)), app_(std::move(app)) {}

    std::expected<void, std::string> begin(remote::PhoneId phone) override {
        auto c = c_.lock();
        if (!c) return std::unexpected(std::string("application is shutting down"));
        return begin_dictation_session(*c, phone);
    }
    void stop() override {
        auto c = c_.lock();
        if (!c) return;
        if (c->dictation_phase() == DictationPhase::Starting) {
            queue_stop_during_starting(*c, "remote stop");
            return;
        }
        (void)end_dictation_session(*c);
    }
    void cancel() override {
        auto c = c_.lock();
        if (!c) return;
        cancel_session(*c);
        (void)c->remote_audio_sink.take();
    }
    void session_ended(remote::PhoneId phone) override {
        auto c = c_.lock();
        if (!c) return;
        // Only the dictation this phone began ends with its session; another phone's or the computer's goes on.
        if (c->remote_dictation_owner.load() == phone) cancel();
    }
    void push_audio(std::span<const std::uint8_t> pcm) override {
        auto c = c_.lock();
        if (!c) return;
        const DictationPhase phase = c->dictation_phase();
        if (phase != DictationPhase::Starting && phase != DictationPhase::Listening) return;
        auto sink = c->remote_audio_sink.copy();
        if (sink) sink->push(pcm);
    }
    bool set_insert(bool insert) override {
        auto c = c_.lock();
        if (!c) return true;
        return !c->remote_insert_disabled.exchange(!insert);
    }
    bool owns_dictation(remote::PhoneId phone) const override {
        auto c = c_.lock();
        return c && c->remote_dictation_owner.load() == phone;
    }
    std::string locale() const override {
        auto c = c_.lock();
        return c ? c->remote_locale.copy() : std::string("zh-CN");
    }
    std::uint64_t listen(std::string_view event, Listener listener) override {
        return app_.listen(std::string(event), [listener = std::move(listener)](const std::string&, const std::string& payload) {
            listener(payload);
        });
    }
    void unlisten(std::uint64_t id) override { app_.unlisten(id); }

private:
    std::weak_ptr<Coordinator> c_;
    framework::AppHandle app_;
};

void stop_running(std::shared_ptr<RunningServer> running) {
    if (running && running->server) running->server->stop();
}

}  // namespace

void set_remote_input_settings(RemoteInputSettings settings) {
    std::lock_guard lock(settings_mutex);
    settings_slot() = std::move(settings);
}

std::vector<std::string> list_local_ips() {
    std::vector<std::string> out;
    for (const auto& a : platform::private_local_ips(interfaces())) out.push_back(a.text());
    return out;
}

std::vector<std::string> remote_input_urls(std::uint16_t port, const std::vector<std::string>& served) {
    std::vector<std::string> out;
    for (const auto& ip : list_local_ips())
        if (std::find(served.begin(), served.end(), ip) != served.end())
            out.push_back("https://" + ip + ":" + std::to_string(port));
    return out;
}

void restart_remote_input_server(Coordinator& c) {
    const std::uint64_t generation = ++c.remote_server_generation;
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    c.runtime().spawn_blocking([weak, generation] {
        if (auto strong = weak.lock()) start_remote_input_server(*strong, generation);
    });
}

void stop_remote_input_server(Coordinator& c) {
    std::lock_guard lock(start_lock());
    stop_running(running_of(c.remote_server.take()));
}

void start_remote_input_server(Coordinator& c, std::uint64_t generation) {
    std::lock_guard lock(start_lock());
    if (c.remote_server_generation.load() != generation) return;

    // The old server first: the slot is empty while it stops, so the status says "not running" meanwhile.
    stop_running(running_of(c.remote_server.take()));

    const prefs::Preferences prefs = c.preferences_snapshot();
    const framework::AppHandle app = c.app_handle();
    if (!prefs.remoteInputEnabled) {
        if (app) (void)app.emit("remote-input:running", nlohmann::json{{"running", false}});
        return;
    }
    if (!app) return;

    const std::optional<std::filesystem::path> folder = data_dir_of(app);
    std::optional<std::string> pin = c.remote_pin.with([&](std::optional<std::string>& cached) -> std::optional<std::string> {
        if (cached) return cached;
        std::optional<std::string> found = remote::load_pin(folder);
        if (!found) {
            found = remote::generate_pin();
            if (found) remote::save_pin(folder, *found);
        }
        cached = found;
        return found;
    });
    if (!pin) {
        log::error("[remote-input] server start failed: {}", "system random generator failed");
        return;
    }

    const std::uint16_t port = prefs.remoteInputPort;
    const std::vector<std::string> private_ips = list_local_ips();
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    names.insert(names.end(), private_ips.begin(), private_ips.end());

    auto fail = [&](const std::string& reason) {
        (void)app.emit("remote-input:error", nlohmann::json{{"port", port}, {"reason", reason}});
        log::error("[remote-input] server start failed: {}", reason);
    };
    auto cert = remote::load_or_create_remote_cert(folder, names);
    if (!cert) return fail(cert.error());
    auto tls = remote::build_remote_tls_config(*cert);
    if (!tls) return fail(tls.error());

    remote::ServerOptions options;
    options.bind_addresses = bind_addresses(private_ips);
    options.port = port;
    options.pin = *pin;
    options.certificate = std::move(*cert);
    options.tls = std::move(*tls);
    options.host_names = names;
    options.trusted = trusted_addresses();
    options.dictation = std::make_shared<CoordinatorPhoneDictation>(c.weak_from_this(), app);
    options.limits = current_settings().limits;
    auto started = remote::RemoteServer::start(std::move(options));
    if (!started) return fail(started.error().reason);

    auto running = std::make_shared<RunningServer>();
    running->port = (*started)->port();
    const std::vector<std::string>& listening = (*started)->listen_addresses();
    const bool everywhere = std::find(listening.begin(), listening.end(), "0.0.0.0") != listening.end();
    for (const auto& ip : private_ips)
        if (everywhere || std::find(listening.begin(), listening.end(), ip) != listening.end())
            running->served.push_back(ip);
    running->server = std::move(*started);
    const std::uint16_t bound = running->port;
    const std::vector<std::string> urls = remote_input_urls(bound, running->served);
    // Anything found in the slot is stopped (a stop run in between would have emptied it).
    stop_running(running_of(c.remote_server.exchange(running)));
    (void)app.emit("remote-input:running",
                   nlohmann::json{{"pin", *pin}, {"port", bound}, {"running", true}, {"urls", urls}});
    log::info("[remote-input] server started on port {}", bound);
}

nlohmann::ordered_json remote_input_status(Coordinator& c) {
    const prefs::Preferences prefs = c.preferences_snapshot();
    auto running = running_of(c.remote_server.copy());
    const std::string pin = c.remote_pin.copy().value_or("");
    nlohmann::ordered_json out;
    out["running"] = running != nullptr;
    out["port"] = running ? running->port : prefs.remoteInputPort;
    out["pin"] = pin;
    out["urls"] = running ? remote_input_urls(running->port, running->served) : std::vector<std::string>{};
    return out;
}

std::optional<std::string> regenerate_remote_pin(Coordinator& c) {
    std::optional<std::string> pin = remote::generate_pin();
    if (!pin) {
        log::error("[remote-input] a new PIN could not be made: the system random generator failed");
        return std::nullopt;
    }
    c.remote_pin.set(pin);
    if (const framework::AppHandle app = c.app_handle()) remote::save_pin(data_dir_of(app), *pin);
    restart_remote_input_server(c);
    return pin;
}

void set_remote_locale(Coordinator& c, const std::string& locale) {
    if (locale == "en" || locale == "ja" || locale == "ko" || locale == "zh-CN" || locale == "zh-TW")
        c.remote_locale.set(locale);
}

}  // namespace qm::coord
