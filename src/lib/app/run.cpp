#include "lib/app/run.hpp"

#include "asr/local_engines/sherpa_and_foundry_engines.hpp"
#include "asr/model_downloads/model_downloads.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "account/cloud_account_services.hpp"
#include "core/deadline.hpp"
#include "core/process_end.hpp"
#include "framework/runtime.hpp"
#include "commands/account_commands.hpp"
#include "commands/qa_commands.hpp"
#include "commands/coding_agent_commands.hpp"
#include "platform/child_process.hpp"
#include "commands/coordinator_commands.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/correction_rule_commands.hpp"
#include "commands/credential_command_table.hpp"
#include "commands/history_commands.hpp"
#include "commands/style_pack_commands.hpp"
#include "commands/face_advice_commands.hpp"
#include "commands/microphone_commands.hpp"
#include "commands/ui_commands.hpp"
#include "commands/sherpa_asr_commands.hpp"
#include "commands/foundry_asr_commands.hpp"
#include "commands/models_folder_commands.hpp"
#include "commands/qwen3_asr_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/remote_input_commands.hpp"
#include "commands/settings_system_commands.hpp"
#include "updater/updater.hpp"
#include "commands/hotkey_commands.hpp"
#include "coordinator/coordinator_hotkeys.hpp"
#include "commands/vocab_commands.hpp"
#include "commands/knowledge_sync_wiring.hpp"
#include "commands/medical_commands.hpp"
#include "lib/app/app_config.hpp"
#include "lib/app/program_end.hpp"
#include "lib/app/setup.hpp"
#include "lib/app/shell_commands.hpp"
#include "lib/folders/app_folders.hpp"
#include "lib/cli/cli_delivery.hpp"
#include "logging/logger.hpp"
#include "medical/medical_cases.hpp"
#include "lib/app/app_shell_services.hpp"
#include "commands/polish_commands.hpp"
#include "polish/llm_polish_services.hpp"
#include "chat_bridge/wechat_bridge.hpp"
#include "commands/chat_bridge_commands.hpp"
#include "commands/chat_reply_commands.hpp"
#include "lib/tray/tray.hpp"
#include "recording/recorder_handle.hpp"

namespace qm::shell {

namespace {

// Exit code of a start-up that cannot go on (the status an aborted start-up has always had).
constexpr int kStartupFailure = 101;

[[noreturn]] void stop_startup(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(kStartupFailure);
}

// Runs `job` on a thread with an 8 MiB stack and waits for it.
bool run_on_big_stack(std::function<void()> job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    auto* boxed = new std::function<void()>(std::move(job));
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return nullptr;
        },
        boxed);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete boxed;
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace

std::shared_ptr<coord::Coordinator> init_coordinator(coord::CoordinatorServices services) {
    if (!services.shell) services.shell = std::make_shared<AppShellServices>();
    if (!services.account) services.account = std::make_shared<account::CloudAccountServices>();
    if (!services.polish) services.polish = std::make_shared<polish::LlmPolishServices>();
    if (!services.medical) services.medical = std::make_shared<medical::WorkspaceMedicalCases>();
    if (!services.local_engines) services.local_engines = std::make_shared<asr::SherpaAndFoundryEngines>();
    auto sherpa = std::make_shared<asr::SherpaOnnxRuntime>(asr::sherpa_library_backend(),
                                                           [] { return folders::read_local_asr_models_base_dir(); });
    auto foundry = std::make_shared<asr::FoundryLocalRuntime>(
        asr::foundry::FoundryNativeConfig::from_environment([] { return folders::foundry_local_dir(); }));
    return coord::init_coordinator(std::move(foundry), std::move(sherpa),
                                   std::move(services));
}

std::shared_ptr<commands::CommandTable> assemble(framework::Builder& builder,
                                                 std::shared_ptr<coord::Coordinator> coordinator,
                                                 AssemblyOptions options) {
    auto updates = std::make_shared<updater::UpdateRegistry>();
    auto updater = std::make_unique<framework::UpdaterPlugin>(updater_config());
    commands::attach_updater_operations(*updater, updates);
    builder.plugin(std::make_unique<framework::SingleInstancePlugin>(
                       [](framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
                           on_second_instance(app, args, cwd);
                       },
                       std::move(options.single_instance)))
        .plugin(std::make_unique<framework::OpenerPlugin>())
        .plugin(std::move(updater))
        .plugin(std::make_unique<framework::DialogPlugin>())
        .plugin(std::make_unique<framework::AutostartPlugin>());

    builder.manage(coordinator);
    builder.manage(std::make_shared<chat_bridge::WechatBridgeState>());
    auto qwen_downloads = options.download_manager ? options.download_manager : std::make_shared<asr::DownloadManager>();
    auto sherpa_downloads =
        options.sherpa_downloads ? options.sherpa_downloads : std::make_shared<asr::SherpaDownloadManager>();
    for (asr::ModelDownloadRegistry* downloads : {static_cast<asr::ModelDownloadRegistry*>(qwen_downloads.get()),
                                                  static_cast<asr::ModelDownloadRegistry*>(sherpa_downloads.get())})
        if (!downloads->environment.models_root)
            downloads->environment.models_root = [] { return folders::read_local_asr_models_base_dir(); };
    builder.manage(qwen_downloads);
    builder.manage(sherpa_downloads);
    builder.manage(coordinator->foundry_runtime);
    builder.manage(coordinator->sherpa_runtime);
    builder.manage(std::make_shared<recording::RecorderSlot>());
    builder.manage(std::make_shared<TrayMicrophoneList>());
    builder.manage(updates);
    if (options.hotkeys) builder.manage(options.hotkeys);
    builder.manage(register_shell_owners(program_owners(), coordinator, updates));

    auto table = std::make_shared<commands::CommandTable>();
    add_shell_commands(*table);
    commands::add_credential_commands(*table);
    auto knowledge_account = std::make_shared<commands::AccountKnowledgeSync>();
    commands::add_account_commands(*table, std::make_shared<commands::WorkspaceSignInKnowledgeSync>(knowledge_account));
    commands::add_polish_commands(*table);
    commands::add_coordinator_commands(*table, folders::recording_path);
    commands::add_ui_commands(*table);
    commands::add_sherpa_asr_commands(*table);
    commands::add_foundry_asr_commands(*table);
    const commands::ModelsFolderServices models_folder{folders::models_dir, folders::probe_models_dir_writable,
                                                      folders::migrate_models_dir};
    commands::add_models_folder_commands(*table, models_folder);
    commands::add_qwen3_asr_commands(*table, models_folder);
    commands::add_hotkey_commands(*table);
    commands::add_dictation_commands(*table);
    commands::add_vocab_commands(*table);
    commands::add_medical_commands(*table, knowledge_account);
    commands::add_style_pack_commands(*table);
    commands::add_history_commands(*table, folders::recording_path);
    commands::add_correction_rule_commands(*table);
    commands::add_microphone_commands(*table);
    commands::add_face_advice_commands(*table);
    commands::add_qa_commands(*table);
    commands::add_coding_agent_commands(*table);
    commands::SettingsCommandServices settings_services;
    settings_services.refresh_tray_after_settings = refresh_tray_after_settings;
    settings_services.updates = updates;
    commands::add_settings_commands(*table, std::move(settings_services));
    commands::add_settings_system_commands(*table);
    commands::add_chat_reply_commands(*table);
    commands::add_chat_bridge_commands(*table);
    commands::add_remote_input_commands(*table);
    builder.invoke_handler(table->invoke_handler());
    SetupOptions setup_options{std::move(options.args)};
    builder.setup([coordinator, setup_options](framework::AppHandle& app) -> Status {
        return setup(app, coordinator, setup_options);
    });
    return table;
}

void run() {
    // A child or a peer that closes its end of a pipe or socket makes the write fail; it never ends the program.
    platform::ignore_sigpipe_process_wide();
    AssemblyOptions options;
    options.sherpa_downloads = std::make_shared<asr::SherpaDownloadManager>();
    folders::keep_program_folders_private(kIdentifier);
    folders::remove_stale_store_temporaries(kIdentifier);
    auto coordinator = init_coordinator();
    // A notice of a setting the load changed is kept for the next start when no page shows it in this one.
    commands::keep_settings_notices(*coordinator->preferences);
    options.hotkeys = coord::install_global_hotkeys(*coordinator);
    if (auto synced = coordinator->sync_active_asr_provider_from_prefs(); !synced)
        log::warn("[startup] sync active ASR provider from preferences failed: {}", synced.error());
    options.download_manager = std::make_shared<asr::DownloadManager>();

    // The application's configuration (windows, permission sets, the embedded pages and icons) is built on a thread
    // of its own with an 8 MiB stack, and start-up waits for it.
    std::optional<framework::AppConfig> config;
    bool built = run_on_big_stack([&] {
        try {
            config = make_app_config();
        } catch (const std::exception&) {
        }
    });
    if (!built) stop_startup("unable to create thread with 8MiB stack");
    if (!config) stop_startup("the generated application context failed during creation");

    framework::Builder app_builder(std::move(*config));
    assemble(app_builder, coordinator, std::move(options));
    auto app = app_builder.build();
    if (!app) stop_startup("error while building application: " + app.error().full_text());
    // Only the instance that runs gets here (a later launch has handed its command line over): an install that was
    // ended at its last step left the old program under a second name beside the program file.
    updater::remove_install_leftover(updater::UpdaterSettings::from_environment({}, {}).target);

    auto code = app->run([](framework::AppHandle& handle, framework::RunEvent& event) {
        on_run_event(handle, event);
        // From the exit event on, what still waits on the network stops while the windows and the bridge close, and
        // the end's bound runs.
        if (event.kind == framework::RunEvent::Kind::Exit) begin_program_end();
    });
    if (!code) stop_startup("error while running application: " + code.error().full_text());
    end_process(*code);
}

void end_process(int code) {
    end_program(code, process_end_of(code));
    std::_Exit(code);  // only when an injected exit returned
}

}  // namespace qm::shell
