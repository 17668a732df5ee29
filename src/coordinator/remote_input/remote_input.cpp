#include "coordinator/remote_input/remote_input.hpp"

#include "coordinator/coordinator.hpp"
#include "coordinator/dictation/dictation.hpp"
#include "core/error.hpp"
#include "framework/runtime.hpp"
#include "platform/known_folders.hpp"

namespace qm::coord {

namespace {

// The one dictation, as phones drive it.
class CoordinatorPhoneDictation final : public remote::PhoneDictation {
public:
    explicit CoordinatorPhoneDictation(std::weak_ptr<Coordinator> c) : c_(std::move(c)) {}

    TextStatus begin(remote::PhoneId phone) override {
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
        if (auto c = c_.lock()) cancel_session(*c);
    }
    bool takes_audio() const override {
        auto c = c_.lock();
        if (!c) return false;
        const DictationPhase phase = c->dictation_phase();
        return phase == DictationPhase::Starting || phase == DictationPhase::Listening;
    }
    std::uint64_t listen(std::string_view event, remote::PhoneLink::Listener listener) override {
        auto c = c_.lock();
        if (!c) return 0;
        return c->app_handle().listen(std::string(event),
                                      [listener = std::move(listener)](const std::string&, const std::string& payload) {
                                          listener(payload);
                                      });
    }
    void unlisten(std::uint64_t id) override {
        if (auto c = c_.lock()) c->app_handle().unlisten(id);
    }

private:
    std::weak_ptr<Coordinator> c_;
};

}  // namespace

remote::RemoteInputServices remote_input_services(Coordinator& c) {
    std::weak_ptr<Coordinator> weak = c.weak_from_this();
    remote::RemoteInputServices s;
    s.dictation = std::make_shared<CoordinatorPhoneDictation>(weak);
    s.server_switch = [weak]() -> remote::PhoneServerSwitch {
        auto c = weak.lock();
        if (!c) return {};
        const prefs::Preferences prefs = c->preferences_snapshot();
        return {prefs.remoteInputEnabled && static_cast<bool>(c->app_handle()), prefs.remoteInputPort};
    };
    s.emit = [weak](std::string_view event, const nlohmann::json& payload) {
        auto c = weak.lock();
        if (!c) return;
        if (const framework::AppHandle app = c->app_handle()) (void)app.emit(event, payload);
    };
    s.data_dir = [weak]() -> std::optional<std::filesystem::path> {
        auto c = weak.lock();
        if (!c) return std::nullopt;
        const framework::AppHandle app = c->app_handle();
        if (!app) return std::nullopt;
        auto roaming = platform::roaming_app_data();
        if (!roaming) return std::nullopt;
        return *roaming / app.identifier();
    };
    s.spawn_blocking = [weak](std::function<void()> run) {
        if (auto c = weak.lock()) c->runtime().spawn_blocking(std::move(run));
    };
    return s;
}

std::shared_ptr<remote::RemoteInput> install_remote_input(Coordinator& c, remote::RemoteInputServices services) {
    auto input = remote::RemoteInput::create(std::move(services));
    // The phone page speaks the language kept in the preferences from the first request on.
    if (c.preferences) input->set_locale(c.preferences_snapshot().remoteInputLocale);
    c.set_remote_input(input);
    return input;
}

}  // namespace qm::coord
