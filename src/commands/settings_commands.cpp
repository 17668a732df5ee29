#include "commands/settings_commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

#include "commands/coordinator_state.hpp"
#include "commands/events.hpp"
#include "coordinator/coordinator.hpp"
#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/progress_pacer.hpp"
#include "framework/event_names.hpp"
#include "framework/plugins.hpp"
#include "framework/runtime.hpp"
#include "hotkeys/hotkey_service.hpp"
#include "insertion/ime_keyboard_list.hpp"
#include "logging/logger.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "persistence/style_packs/style_pack_sync.hpp"
#include "remote_server/remote_input.hpp"
#include "updater/updater.hpp"

namespace qm::commands {

namespace fs = std::filesystem;

namespace {

// An update download that stopped without its own result (a step threw, or its task never ran).
constexpr std::string_view kUpdateDownloadEndedText = "下载更新意外中断了，请再试一次。";

using prefs::Preferences;
using settings::ListenerRestart;

TextResult<prefs::UpdateChannel> decode_channel(const nlohmann::json& value) {
    auto channel = prefs::read_update_channel_from_value(value);
    if (!channel) return std::unexpected(channel.error().text());
    return *channel;
}
using ChannelArg = Decoded<&decode_channel>;

// The `prefs` argument: a whole preferences record in the pages' form, converted to the stored one.
TextResult<Preferences> decode_preferences(const nlohmann::json& value) {
    auto wire = prefs::read_preferences_value(value);
    if (!wire) return std::unexpected(wire.error().text());
    auto next = prefs::convert_preferences_wire(std::move(*wire));
    if (!next) return std::unexpected(next.error().message());
    return std::move(*next);
}
using PreferencesArg = Decoded<&decode_preferences>;

std::shared_ptr<updater::UpdateRegistry> registry_for(const Call& call,
                                                       const std::shared_ptr<updater::UpdateRegistry>& fallback) {
    if (auto managed = call.app().try_state<updater::UpdateRegistry>()) return managed;
    return fallback;
}

// The update host and key of the build (from the updater's configuration), with the environment's overrides.
updater::UpdaterSettings updater_settings(const framework::AppHandle& app) {
    std::string host;
    std::string key;
    if (auto* plugin = app.plugin<framework::UpdaterPlugin>()) {
        key = plugin->config().pubkey;
        if (!plugin->config().endpoints.empty()) {
            std::string_view e = plugin->config().endpoints.front();
            if (e.starts_with("https://")) e.remove_prefix(8);
            host = std::string(e.substr(0, e.find('/')));
        }
    }
    return updater::UpdaterSettings::from_environment(std::move(host), std::move(key));
}

// The whole time-out of a check: whole seconds and the nanoseconds of the rest.
std::chrono::nanoseconds check_timeout(std::uint64_t ms) {
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000);
}

void write_update_result(std::uint32_t rid, const updater::FoundUpdate& u, std::string& out) {
    nlohmann::ordered_json j;
    j["rid"] = rid;
    j["currentVersion"] = u.current_version;
    j["version"] = u.version;
    j["date"] = u.date ? nlohmann::ordered_json(*u.date) : nlohmann::ordered_json(nullptr);
    j["body"] = u.body ? nlohmann::ordered_json(*u.body) : nlohmann::ordered_json(nullptr);
    j["rawJson"] = nlohmann::ordered_json::parse(u.raw_json.dump());
    out = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view kNoticesFileName = "settings-notices.json";
constexpr std::string_view kNoticesNotForgotten = "提醒没能清除，下次启动还会再显示，请稍后再点“知道了”。";
constexpr std::string_view kHoldHotkeyReset = "holdHotkeyReset";
constexpr std::string_view kClipboardReplyHotkeyReset = "clipboardReplyHotkeyReset";

nlohmann::json chord_json(const std::optional<prefs::ShortcutBinding>& b) {
    if (!b) return nlohmann::json(nullptr);
    return nlohmann::json{{"primary", b->primary}, {"modifiers", b->modifiers}};
}

std::optional<prefs::ShortcutBinding> chord_of(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto primary = value.find("primary");
    auto modifiers = value.find("modifiers");
    if (primary == value.end() || !primary->is_string() || modifiers == value.end() || !modifiers->is_array())
        return std::nullopt;
    prefs::ShortcutBinding b{primary->get<std::string>(), {}};
    for (const auto& m : *modifiers) {
        if (!m.is_string()) return std::nullopt;
        b.modifiers.push_back(m.get<std::string>());
    }
    return b;
}

// The notices as kept in their file (the page's form): kinds this build does not know are passed over.
prefs::MigrationFlags settings_notices_from_json(const nlohmann::json& list) {
    prefs::MigrationFlags flags;
    if (!list.is_array()) return flags;
    for (const auto& notice : list) {
        if (!notice.is_object() || !notice.contains("kind") || !notice["kind"].is_string()) continue;
        const std::string kind = notice["kind"].get<std::string>();
        const auto before = notice.contains("before") ? chord_of(notice["before"]) : std::nullopt;
        if (kind == kHoldHotkeyReset) {
            flags.hotkey = true;
            flags.dictation_before = before;
        } else if (kind == kClipboardReplyHotkeyReset) {
            flags.clipboard_reply = true;
            flags.clipboard_reply_before = before;
        }
    }
    return flags;
}

}  // namespace

void restart_remote_input_server(coord::Coordinator& coordinator) { coordinator.remote_input()->restart(); }

fs::path settings_notices_file(const prefs::PreferencesStore& store) {
    return store.path().parent_path() / kNoticesFileName;
}

nlohmann::json settings_notices_json(const prefs::MigrationFlags& changes) {
    nlohmann::json notices = nlohmann::json::array();
    auto notice = [&](std::string_view kind, const std::optional<prefs::ShortcutBinding>& before) {
        notices.push_back({{"kind", kind}, {"before", chord_json(before)}});
    };
    if (changes.hotkey) notice(kHoldHotkeyReset, changes.dictation_before);
    if (changes.clipboard_reply) notice(kClipboardReplyHotkeyReset, changes.clipboard_reply_before);
    return notices;
}

void keep_settings_notices(prefs::PreferencesStore& store) {
    const fs::path file = settings_notices_file(store);
    prefs::MigrationFlags kept;
    // An unreadable file that could not be moved aside is never written over.
    bool may_write = true;
    std::error_code ec;
    if (fs::exists(file, ec)) {
        auto bytes = read_file_bytes(file);
        nlohmann::json value = bytes ? nlohmann::json::parse(*bytes, nullptr, false)
                                     : nlohmann::json(nlohmann::json::value_t::discarded);
        if (!bytes || value.is_discarded() || !value.is_array()) {
            const Error why = bytes ? Error("not a list of notices") : bytes.error();
            may_write = store_json::keep_unreadable_aside(file, "[prefs]", why).has_value();
        } else {
            kept = settings_notices_from_json(value);
        }
    }
    // What this start changed replaces what an earlier start kept of the same kind.
    prefs::MigrationFlags now = store.load_changes();
    if (!now.hotkey && kept.hotkey) {
        now.hotkey = true;
        now.dictation_before = kept.dictation_before;
    }
    if (!now.clipboard_reply && kept.clipboard_reply) {
        now.clipboard_reply = true;
        now.clipboard_reply_before = kept.clipboard_reply_before;
    }
    store.set_load_changes(now);
    if (!now.any() || !may_write) return;
    if (auto written = write_file_atomically(file, settings_notices_json(now).dump(2) + "\n"); !written)
        log::warn("[prefs] keep settings notices in {} failed: {}", file.string(), written.error().full_text());
}

settings::SettingsApplyServices coordinator_settings_services(coord::Coordinator& c, const framework::AppHandle& app) {
    settings::SettingsApplyServices services;
    services.snapshot = [&c] { return c.preferences_snapshot(); };
    services.save = [&c](Preferences p) -> TextStatus {
        if (auto saved = prefs::save_preferences(*c.preferences, std::move(p)); !saved)
            return std::unexpected(saved.error().full_text());
        return {};
    };
    services.update = [&c](const std::function<void(Preferences&)>& change) -> TextResult<Preferences> {
        auto stored = c.preferences->update(change);
        if (!stored) return std::unexpected(stored.error().full_text());
        return std::move(*stored);
    };
    services.apply_keyboard_list = [](bool show, prefs::WindowsInsertionMode mode) {
        return insertion::apply_ime_keyboard_list_visibility(show, mode);
    };
    services.sync_active_asr_provider = [&c](const std::string& provider) {
        return c.sync_active_asr_provider(provider);
    };
    std::shared_ptr<hotkeys::HotkeyService> service = app ? app.try_state<hotkeys::HotkeyService>() : nullptr;
    services.restart_listener = [service](ListenerRestart which) {
        if (!service) return;
        using K = hotkeys::ActionHotkeyKind;
        switch (which) {
            case ListenerRestart::DictationBridge: service->spawn_hotkey_bridge(); break;
            case ListenerRestart::Combo: service->update_combo_hotkey_binding(); break;
            case ListenerRestart::Qa: service->update_qa_hotkey_binding(); break;
            case ListenerRestart::Translation: service->update_translation_hotkey_binding(); break;
            case ListenerRestart::SwitchStyle: service->update_action_hotkey_binding(K::SwitchStyle); break;
            case ListenerRestart::OpenApp: service->update_action_hotkey_binding(K::OpenApp); break;
            case ListenerRestart::ClipboardReply: service->update_action_hotkey_binding(K::ClipboardReply); break;
        }
    };
    return services;
}

void add_settings_commands(CommandTable& table, SettingsCommandServices given) {
    auto shared = std::make_shared<SettingsCommandServices>(std::move(given));
    if (!shared->updates) shared->updates = std::make_shared<updater::UpdateRegistry>();
    auto services_for = [shared](coord::Coordinator& c, const framework::AppHandle& app) {
        auto services = coordinator_settings_services(c, app);
        if (shared->adjust_services) shared->adjust_services(services);
        return services;
    };

    table.add_sync("get_settings", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        Preferences p = c->preferences_snapshot();
        settings::disable_coding_agent_prefs(p);
        return reply_text(prefs::preferences_json(p));
    }));

    // `prefs` is the whole record; with `base`, the record the page read and edited, only what the page changed in
    // it is applied, onto the record as it is now.
    table.add_sync("set_settings", with_args<PreferencesArg, std::optional<PreferencesArg>, CoordState>(
        {"prefs", "base", "coord"},
        [shared, services_for](Call& call, Preferences& next, const std::optional<Preferences>& base,
                               const CoordPtr& c) -> Reply {
            const Preferences old = c->preferences_snapshot();
            std::vector<stylepacks::StylePack> packs;
            if (c->style_packs) {
                std::lock_guard lock(c->style_packs->mutex());
                packs = c->style_packs->packs_locked();
            }
            const auto services = services_for(*c, call.app());
            if (base) {
                auto sync = [&packs](Preferences& p) { stylepacks::sync_prefs_with_style_packs(p, packs); };
                if (auto applied = settings::apply_settings_edit(services, *base, next, sync); !applied)
                    return reject(applied.error());
                next = c->preferences_snapshot();
            } else {
                stylepacks::sync_prefs_with_style_packs(next, packs);
                if (auto applied = settings::apply_settings_change(services, next); !applied)
                    return reject(applied.error());
            }

            const framework::AppHandle app = call.app();
            if (shared->refresh_tray_after_settings) {
                auto refresh = shared->refresh_tray_after_settings;
                (void)app.run_on_main_thread([refresh, app, mic = next.microphoneDeviceName] { refresh(app, mic); });
            }
            (void)emit_prefs_changed(app, next);
            if (auto phones = c->remote_input(); phones && old.remoteInputLocale != next.remoteInputLocale)
                phones->set_locale(next.remoteInputLocale);
            if (old.remoteInputEnabled != next.remoteInputEnabled || old.remoteInputPort != next.remoteInputPort) {
                if (shared->restart_remote_input_server)
                    shared->restart_remote_input_server(*c);
                else
                    commands::restart_remote_input_server(*c);
            }
            return reply_null();
        }));

    // The stored choices the program changed on its own when it loaded the settings, until the user was told.
    table.add_sync("get_settings_notices", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return reply_json(settings_notices_json(c->preferences->load_changes()));
    }));
    // Forgotten in memory and on disk: a notice whose file could not be removed would come back at the next start,
    // so the page is refused and keeps showing it.
    table.add_sync("dismiss_settings_notices", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        const fs::path file = settings_notices_file(*c->preferences);
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) {
            log::warn("[prefs] remove {} failed: {}", file.string(), ec.message());
            return reject(std::string(kNoticesNotForgotten));
        }
        c->preferences->clear_load_changes();
        return reply_null();
    }));

    table.add_sync("get_update_channel", with_args<CoordState>({"coord"}, [](Call&, const CoordPtr& c) -> Reply {
        return reply_json(nlohmann::json(prefs::to_name(c->preferences_snapshot().updateChannel)));
    }));

    table.add_sync("set_update_channel", with_args<ChannelArg, CoordState>({"channel", "coord"},
        [services_for](Call& call, prefs::UpdateChannel wanted, const CoordPtr& c) -> Reply {
            if (c->preferences_snapshot().updateChannel == wanted) return reply_null();
            auto choose = [wanted](Preferences& p) { p.updateChannel = wanted; };
            if (auto applied = settings::apply_settings_key_change(services_for(*c, call.app()), choose); !applied)
                return reject(applied.error());
            (void)emit_prefs_changed(call.app(), c->preferences_snapshot());
            return reply_null();
        }));

    table.add_async("app_check_update_with_channel", with_args<std::optional<std::uint64_t>, std::optional<ChannelArg>>(
        {"timeoutMs", "channel"},
        [shared](Call& call, std::optional<std::uint64_t> timeout_ms,
                 std::optional<prefs::UpdateChannel> channel) -> Reply {
            // The stored channel is read only when the page names none.
            if (!channel) {
                auto c = call.state<coord::Coordinator>("coord");
                if (!c) return reject(c.error());
                channel = (*c)->preferences_snapshot().updateChannel;
            }
            const auto config =
                shared->updater_settings ? shared->updater_settings(call.app()) : updater_settings(call.app());
            auto endpoint = updater::update_feed_endpoint(config.host, *channel == prefs::UpdateChannel::Beta);
            if (!endpoint) return reject(endpoint.error());
            updater::UpdateCheckOptions options;
            options.endpoint = *endpoint;
            options.target = config.target;
            options.ca_file = config.ca_file;
            options.current_version = call.app().version();
            if (timeout_ms)
                options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(check_timeout(*timeout_ms));
            auto found = updater::check_for_update(options);
            if (!found) return reject("检查更新失败：" + found.error());
            if (!*found) return reply_null();
            const std::uint32_t rid = registry_for(call, shared->updates)->add(call.window_label(), **found);
            std::string out;
            write_update_result(rid, **found, out);
            return reply_text(std::move(out));
        }));

    table.add_async("fetch_latest_beta_release", [](Call&) -> Reply { return reply_null(); });

    // The user's cancel of the running update download: answered once it has ended and its file is gone.
    table.add_async("cancel_update_download", [shared](Call& call) -> Reply {
        if (!registry_for(call, shared->updates)->cancel_download())
            return reject("取消没有及时完成，请稍后再试。");
        return reply_null();
    });
}

void attach_updater_operations(framework::UpdaterPlugin& plugin, std::shared_ptr<updater::UpdateRegistry> registry,
                               std::function<updater::UpdaterSettings(const framework::AppHandle&)> settings) {
    plugin.set_operation_handler([registry, settings](framework::AppHandle app, std::string window, std::string op,
                                            nlohmann::json args, std::function<void(bool, std::string)> reply) {
        auto updates = registry ? registry : app.try_state<updater::UpdateRegistry>();
        auto rid_arg = args.is_object() ? args.find("rid") : args.end();
        const std::string command = "plugin:updater|" + op;
        if (op != "download_and_install" && op != "close") return reply(false, "Command " + command + " not found");
        if (rid_arg == args.end())
            return reply(false, argument_error_text(command, "rid", missing_key_reason(command, "rid")));
        auto rid = ArgDecoder<std::uint32_t>::decode(*rid_arg);
        if (!rid) return reply(false, argument_error_text(command, "rid", rid.error()));
        if (!updates) return reply(false, "the updater is not ready");
        if (op == "close") {
            updates->release(window, *rid);
            return reply(true, "null");
        }
        auto update = updates->get(window, *rid);
        if (!update) return reply(false, "update not found: rid " + std::to_string(*rid));
        // One download at a time: a second call for the same update is answered with the running one's result.
        auto turn = updates->begin_download(window, *rid, [reply](const TextStatus& result) {
            if (result)
                reply(true, "null");
            else
                reply(false, result.error());
        });
        if (turn.refused) return reply(false, *turn.refused);
        if (!turn.started) return;
        // The turn is given back on every way out: the download's end, a step that throws, and a task the lane
        // drops without running it (the program's end). Otherwise every later update would be refused as busy.
        struct TurnBack {
            std::shared_ptr<updater::UpdateRegistry> updates;
            std::atomic<bool> given{false};
            void give(const TextStatus& result) {
                if (!given.exchange(true)) updates->finish_download(result);
            }
            ~TurnBack() { give(std::unexpected(std::string(kUpdateDownloadEndedText))); }
        };
        auto turn_back = std::make_shared<TurnBack>();
        turn_back->updates = updates;
        // The download waits on the network for minutes: the command lane, never the blocking lane that the
        // dictation's commands need at once.
        framework::async_runtime().spawn_command([app, window, rid = *rid, update = std::move(*update), updates,
                                                  settings, cancel = turn.cancel, turn_back] {
            try {
                const auto config = settings ? settings(app) : updater_settings(app);
                updater::InstallOptions options;
                options.target = config.target;
                options.public_key = config.public_key;
                options.ca_file = config.ca_file;
                options.stall_limit = config.download_stall_limit;
                options.slow_window = config.download_slow_window;
                options.cancel = cancel;
                TextStatus done;
                {
                    // At most ten reports a second; one held back goes out when its tenth of a second is up.
                    ProgressPacer pacer(std::chrono::milliseconds(100));
                    options.progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                        pacer.report([&app, &window, rid, downloaded, total] {
                            nlohmann::ordered_json p;
                            p["rid"] = rid;
                            p["downloaded"] = downloaded;
                            p["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
                            (void)app.emit_to(window, event::kUpdaterProgress, p);
                        });
                    };
                    done = updater::download_and_install(update, options);
                }
                if (done)
                    updates->release(window, rid);
                else
                    log::warn("[updater] install of version {} failed: {}", update.version, done.error());
                turn_back->give(done);
            } catch (const std::exception& e) {
                log::error("[updater] the download of version {} stopped: {}", update.version, e.what());
                turn_back->give(std::unexpected(std::string(kUpdateDownloadEndedText)));
            }
        });
    });
}

}  // namespace qm::commands
