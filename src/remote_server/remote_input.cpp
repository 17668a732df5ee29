#include "remote_server/remote_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "framework/event_names.hpp"
#include "logging/logger.hpp"
#include "remote_server/certificate.hpp"
#include "remote_server/pin.hpp"

namespace qm::remote {

namespace {

// "a, b,,c" -> {"a", "b", "c"}.
std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> out;
    for (std::string_view item : text::split(list, ','))
        if (item = text::trim_ascii(item); !item.empty()) out.emplace_back(item);
    return out;
}

}  // namespace

struct RemoteInput::Running {
    std::unique_ptr<RemoteServer> server;
    std::uint16_t port = 0;
    // The machine's private addresses that this run listens on and names in its certificate: the only ones a
    // phone can open the page at, whatever the interfaces say later.
    std::vector<std::string> served;
};

// The phones' side of the one dictation, as the server drives it.
class RemoteInput::Link final : public PhoneLink {
public:
    explicit Link(std::weak_ptr<RemoteInput> owner) : owner_(std::move(owner)) {}

    TextStatus begin(PhoneId phone, std::function<void()> taking_audio) override {
        auto o = owner_.lock();
        if (!o) return std::unexpected(std::string("application is shutting down"));
        {
            std::lock_guard lock(o->mutex_);
            o->taking_audio_[phone] = std::move(taking_audio);
        }
        TextStatus begun = o->services_.dictation->begin(phone);
        std::lock_guard lock(o->mutex_);
        o->taking_audio_.erase(phone);
        return begun;
    }
    void stop() override {
        if (auto o = owner_.lock()) o->services_.dictation->stop();
    }
    void cancel() override {
        auto o = owner_.lock();
        if (!o) return;
        o->services_.dictation->cancel();
        std::lock_guard lock(o->mutex_);
        o->audio_.reset();
    }
    void session_ended(PhoneId phone) override {
        // Only the dictation this phone began ends with its session; another phone's or the computer's goes on.
        if (owns_dictation(phone)) cancel();
    }
    void push_audio(PhoneId phone, std::span<const std::uint8_t> pcm) override {
        auto o = owner_.lock();
        if (!o || !o->services_.dictation->takes_audio()) return;
        // Only the phone that began the dictation feeds it.
        if (auto inlet = o->audio(); inlet && inlet->phone() == phone) inlet->push(pcm);
    }
    bool set_insert(bool insert) override {
        auto o = owner_.lock();
        if (!o) return true;
        return !o->insert_disabled_.exchange(!insert);
    }
    bool owns_dictation(PhoneId phone) const override {
        auto o = owner_.lock();
        return o && o->dictation_owner_.load() == phone;
    }
    std::string locale() const override {
        auto o = owner_.lock();
        return o ? o->locale() : std::string("zh-CN");
    }
    std::uint64_t listen(std::string_view event, Listener listener) override {
        auto o = owner_.lock();
        return o ? o->services_.dictation->listen(event, std::move(listener)) : 0;
    }
    void unlisten(std::uint64_t id) override {
        if (auto o = owner_.lock()) o->services_.dictation->unlisten(id);
    }

private:
    std::weak_ptr<RemoteInput> owner_;
};

std::shared_ptr<RemoteInput> RemoteInput::create(RemoteInputServices services) {
    auto input = std::shared_ptr<RemoteInput>(new RemoteInput(std::move(services)));
    input->pin_budget_ = std::make_shared<DailyPinBudget>(
        [weak = std::weak_ptr(input)](const std::string& address) {
            if (auto self = weak.lock()) self->pairing_stopped(address);
        },
        input->services_.clock);
    return input;
}

void RemoteInput::pairing_stopped(const std::string& address) {
    log::warn("[remote-input] {} 小时内错误的配对码已达 {} 次（最后一次来自 {}）：在电脑上重新生成配对码之前，不再接受任何配对",
              std::chrono::duration_cast<std::chrono::hours>(DailyPinBudget::kPeriod).count(), DailyPinBudget::kLimit,
              address);
    (void)services_.emit(event::kRemoteInputPairingStopped, nlohmann::json{{"message", kPairingStoppedNotice}});
}

RemoteInput::RemoteInput(RemoteInputServices services) : services_(std::move(services)) {}
RemoteInput::~RemoteInput() = default;

std::vector<std::string> RemoteInput::local_ips() const {
    const platform::InterfaceAddressLister lister =
        services_.interfaces ? services_.interfaces : platform::system_interface_addresses();
    std::vector<std::string> out;
    for (const auto& a : platform::private_local_ips(lister)) out.push_back(a.text());
    return out;
}

// "https://<address>:<port>" for each private address that a running server serves (`served`: the addresses it
// listens on and names in its certificate); an address that came after the start is left out, as one that went.
std::vector<std::string> RemoteInput::urls(std::uint16_t port, const std::vector<std::string>& served) const {
    std::vector<std::string> out;
    for (const auto& ip : local_ips())
        if (std::find(served.begin(), served.end(), ip) != served.end())
            out.push_back("https://" + ip + ":" + std::to_string(port));
    return out;
}

// Loopback and the private local-network addresses; never a public interface.
std::vector<std::string> RemoteInput::bind_addresses(const std::vector<std::string>& private_ips) const {
    if (services_.bind_addresses) return *services_.bind_addresses;
    if (const char* env = std::getenv("QUILLMATE_REMOTE_BIND"); env && *env) return split_list(env);
    std::vector<std::string> out{"127.0.0.1"};
    out.insert(out.end(), private_ips.begin(), private_ips.end());
    return out;
}

std::shared_ptr<RemoteInput::Running> RemoteInput::swap_running(std::shared_ptr<Running> next) {
    std::lock_guard lock(mutex_);
    std::swap(running_, next);
    return next;
}

namespace {
template <typename R>
void stop_running(const std::shared_ptr<R>& running) {
    if (running && running->server) running->server->stop();
}
}  // namespace

void RemoteInput::restart() {
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<RemoteInput> weak = weak_from_this();
    services_.spawn_blocking([weak, generation] {
        if (auto strong = weak.lock()) strong->start(generation);
    });
}

void RemoteInput::stop() {
    // A restart asked for before this stop finds its generation stale and starts nothing after it.
    ++generation_;
    std::lock_guard lock(start_mutex_);
    stop_running(swap_running(nullptr));
}

void RemoteInput::start(std::uint64_t generation) {
    std::lock_guard start_lock(start_mutex_);
    if (generation_.load() != generation) return;

    // The old server first: the slot is empty while it stops, so the status says "not running" meanwhile.
    stop_running(swap_running(nullptr));

    const PhoneServerSwitch wanted = services_.server_switch();
    if (!wanted.enabled) {
        (void)services_.emit(event::kRemoteInputRunning, nlohmann::json{{"running", false}});
        return;
    }
    const std::optional<std::filesystem::path> folder = services_.data_dir();
    std::optional<std::string> pin;
    {
        std::lock_guard lock(mutex_);
        if (!pin_) {
            std::optional<std::string> found = load_pin(folder);
            if (!found) {
                found = generate_pin();
                if (found) save_pin(folder, *found);
            }
            pin_ = found;
        }
        pin = pin_;
    }
    // The day's wrong PINs of earlier runs count on (read once, before the first server listens).
    pin_budget_->open(folder);
    if (!pin) {
        log::error("[remote-input] server start failed: {}", "system random generator failed");
        return;
    }

    const std::uint16_t port = wanted.port;
    const std::vector<std::string> private_ips = local_ips();
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    names.insert(names.end(), private_ips.begin(), private_ips.end());

    auto fail = [&](const std::string& reason) {
        (void)services_.emit(event::kRemoteInputError, nlohmann::json{{"port", port}, {"reason", reason}});
        log::error("[remote-input] server start failed: {}", reason);
    };
    auto cert = load_or_create_remote_cert(folder, names);
    if (!cert) return fail(cert.error());
    auto tls = build_remote_tls_config(*cert);
    if (!tls) return fail(tls.error());

    ServerOptions options;
    options.bind_addresses = bind_addresses(private_ips);
    options.port = port;
    options.pin = *pin;
    options.certificate = std::move(*cert);
    options.tls = std::move(*tls);
    options.host_names = names;
    options.trusted = trusted_;
    options.phone_ids = phone_ids_;
    options.dictation = std::make_shared<Link>(weak_from_this());
    options.limits = services_.limits;
    // The end of the program stops the blocking lane and waits for what runs there, a phone's step among it.
    options.run_step = services_.spawn_blocking;
    if (services_.clock) options.clock = services_.clock;
    options.pin_budget = pin_budget_;
    auto started = RemoteServer::start(std::move(options));
    if (!started) return fail(started.error().reason);

    auto running = std::make_shared<Running>();
    running->port = (*started)->port();
    const std::vector<std::string>& listening = (*started)->listen_addresses();
    const bool everywhere = std::find(listening.begin(), listening.end(), "0.0.0.0") != listening.end();
    for (const auto& ip : private_ips)
        if (everywhere || std::find(listening.begin(), listening.end(), ip) != listening.end())
            running->served.push_back(ip);
    running->server = std::move(*started);
    const std::uint16_t bound = running->port;
    const std::vector<std::string> served_urls = urls(bound, running->served);
    // Anything found in the slot is stopped (a stop run in between would have emptied it).
    stop_running(swap_running(running));
    (void)services_.emit(event::kRemoteInputRunning,
                         nlohmann::json{{"pin", *pin}, {"port", bound}, {"running", true}, {"urls", served_urls}});
    log::info("[remote-input] server started on port {}", bound);
}

nlohmann::ordered_json RemoteInput::status() const {
    const PhoneServerSwitch wanted = services_.server_switch();
    std::shared_ptr<Running> running;
    std::string pin;
    {
        std::lock_guard lock(mutex_);
        running = running_;
        pin = pin_.value_or("");
    }
    nlohmann::ordered_json out;
    out["running"] = running != nullptr;
    out["port"] = running ? running->port : wanted.port;
    out["pin"] = pin;
    out["urls"] = running ? urls(running->port, running->served) : std::vector<std::string>{};
    return out;
}

std::optional<std::string> RemoteInput::regenerate_pin() {
    std::optional<std::string> pin = generate_pin();
    if (!pin) {
        log::error("[remote-input] a new PIN could not be made: the system random generator failed");
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        pin_ = pin;
    }
    const std::optional<std::filesystem::path> folder = services_.data_dir();
    save_pin(folder, *pin);
    // The user has seen the PIN change: the day's count of wrong PINs starts afresh with it, in its file too (only
    // once the new PIN is kept, so that no restart meets the old PIN with a fresh count).
    pin_budget_->renew(folder);
    restart();
    return pin;
}

void RemoteInput::set_locale(const std::string& locale) {
    if (locale == "en" || locale == "ja" || locale == "ko" || locale == "zh-CN" || locale == "zh-TW") {
        std::lock_guard lock(mutex_);
        locale_ = locale;
    }
}

std::string RemoteInput::locale() const {
    std::lock_guard lock(mutex_);
    return locale_;
}

void RemoteInput::dictation_began(PhoneId phone) { dictation_owner_.store(phone); }

bool RemoteInput::keeps_text() const { return dictation_owner_.load() != 0 && insert_disabled_.load(); }

void RemoteInput::hand_audio(std::shared_ptr<PhoneAudioInlet> inlet) {
    std::function<void()> taking;
    {
        std::lock_guard lock(mutex_);
        if (inlet)
            if (auto start = taking_audio_.find(inlet->phone()); start != taking_audio_.end())
                taking = std::exchange(start->second, nullptr);
        audio_ = std::move(inlet);
    }
    // Outside the lock: the start hands the audio that waited for this over at once.
    if (taking) taking();
}

std::shared_ptr<PhoneAudioInlet> RemoteInput::audio() const {
    std::lock_guard lock(mutex_);
    return audio_;
}

void RemoteInput::drop_audio(const PhoneAudioInlet* inlet) {
    std::lock_guard lock(mutex_);
    if (audio_.get() == inlet) audio_.reset();
}

}  // namespace qm::remote
