#pragma once
// The plugins of the desktop application: single instance, shell opener, updater configuration, dialogs, autostart.
// Install them with Builder::plugin in the program's order; reach them with AppHandle::plugin<T>().
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "framework/app.hpp"

namespace qm::framework {

// ---------------------------------------------------------------------------------------------------------------
// Single instance

// Where the single-instance socket of an application lives: $XDG_RUNTIME_DIR/<identifier>.sock when
// XDG_RUNTIME_DIR is set, absolute and names a folder, else <temp>/<identifier>-<uid>/single-instance.sock in a folder
// only the user may enter (created with mode 0700; a folder owned by someone else or open to others is refused).
Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier);

// A second launch's hand-over: its full argument list (program path first) and its working directory.
struct SecondInstance {
    std::vector<std::string> args;
    std::string cwd;
};

// The listening side: accepts hand-overs on a Unix socket (from the same user only, checked by the peer's
// credentials) and hands each to `on_hand_over` on the listener's own thread.
class SingleInstanceListener {
public:
    ~SingleInstanceListener();
    // Binds the socket (replacing a stale one nobody listens on). Fails when another process listens there.
    static Result<std::unique_ptr<SingleInstanceListener>> start(std::filesystem::path socket_path,
                                                                 std::function<void(SecondInstance)> on_hand_over);
    const std::filesystem::path& path() const;
    void stop();  // closes and removes the socket; idempotent

private:
    SingleInstanceListener();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The launching side: hands argv and cwd to the instance listening at the path. true: the running instance took
// it; false: nobody listens there (start as the instance); an error: the instance answered wrongly.
// `timeout` bounds the wait for the instance's answer.
Result<bool> hand_over_to_running_instance(const std::filesystem::path& socket_path, const SecondInstance& launch,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Plugin: at build time hands this process's command line to a running instance and ends the process with exit
// code 0 (or calls `exit_process` when set, for tests); otherwise becomes the instance and calls the callback on
// the main thread for each later launch.
//
// The instance holds a lock on "<socket>.lock" for its whole life. A launch that cannot hand over while another
// process holds that lock (a live instance that does not answer) tries again for a short while, then says so on
// standard error and ends with exit code 1 instead of becoming a second instance. Without a live holder, a socket
// left behind is stale and is replaced.
class SingleInstancePlugin final : public Plugin {
public:
    using Callback = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;
    struct Options {
        // The launch to hand over; empty: this process's own /proc/self/cmdline and working directory.
        std::optional<SecondInstance> self;
        // Overrides the socket path (tests); empty: single_instance_socket_path(identifier).
        std::optional<std::filesystem::path> socket_path;
        // Called instead of std::exit(code) after a hand-over or a refused launch (tests).
        std::function<void(int)> exit_process;
        // How long one hand-over waits for the instance's answer, and how long a launch keeps trying to hand
        // over to a live instance that does not answer.
        std::chrono::milliseconds hand_over_timeout{5000};
        std::chrono::milliseconds live_instance_wait{3000};
    };
    explicit SingleInstancePlugin(Callback callback);
    SingleInstancePlugin(Callback callback, Options options);
    ~SingleInstancePlugin() override;

    std::string_view name() const override { return "single-instance"; }
    Status initialize(AppHandle& app) override;
    void on_exit(AppHandle& app) override;

    // True when this process handed its launch over (only seen in tests, where exit_process does not end it).
    bool handed_over() const { return handed_over_; }

private:
    Callback callback_;
    Options options_;
    std::unique_ptr<SingleInstanceListener> listener_;
    int lock_fd_ = -1;
    bool handed_over_ = false;
};

// The command line of this process (from /proc/self/cmdline) and its working directory.
SecondInstance current_launch();

// ---------------------------------------------------------------------------------------------------------------
// Shell opener

class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open_path(const std::filesystem::path& path) = 0;
    virtual Status open_url(const std::string& url) = 0;
};

// Runs xdg-open with the target as its one argument (no shell), without waiting for the handler.
class XdgOpener final : public Opener {
public:
    Status open_path(const std::filesystem::path& path) override;
    Status open_url(const std::string& url) override;
};

// Test double: records what was opened; fails when `fail_with` is set.
class RecordingOpener final : public Opener {
public:
    Status open_path(const std::filesystem::path& path) override;
    Status open_url(const std::string& url) override;
    std::vector<std::string> opened() const;
    std::optional<std::string> fail_with;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// Whether a page may have an address opened in the system browser: an https address with a host and no white
// space or control characters (no local files, no other schemes, nothing a handler could take for an option).
bool is_openable_web_address(std::string_view url);
inline constexpr std::string_view kOnlyWebAddresses = "只能打开以 https:// 开头的网址。";

class OpenerPlugin final : public Plugin {
public:
    OpenerPlugin();  // XdgOpener
    explicit OpenerPlugin(std::shared_ptr<Opener> opener);
    std::string_view name() const override { return "opener"; }
    Opener& opener() { return *opener_; }

private:
    std::shared_ptr<Opener> opener_;
};

// ---------------------------------------------------------------------------------------------------------------
// Updater (configuration and the pages' operations; the check, download and install belong to the settings area)

struct UpdaterConfig {
    // Endpoints with the placeholders "{{target}}" and "{{arch}}".
    std::vector<std::string> endpoints;
    // The minisign public key file as base64 text (comment line and key line).
    std::string pubkey;
};

class UpdaterPlugin final : public Plugin {
public:
    explicit UpdaterPlugin(UpdaterConfig config);
    std::string_view name() const override { return "updater"; }
    const UpdaterConfig& config() const { return config_; }
    // The endpoint with its placeholders filled for this platform ("linux", "x86_64").
    std::vector<std::string> resolved_endpoints() const;

    // The pages' updater operations ("plugin:updater|<operation>"): the handler answers through `reply`, from any
    // thread, whenever it is done. Without a handler every operation is unknown.
    using OperationHandler = std::function<void(AppHandle app, std::string window, std::string operation,
                                                nlohmann::json args, std::function<void(bool, std::string)> reply)>;
    void set_operation_handler(OperationHandler handler);
    // False when no handler is set.
    bool run_operation(AppHandle app, std::string window, std::string operation, nlohmann::json args,
                       std::function<void(bool, std::string)> reply) const;

private:
    UpdaterConfig config_;
    mutable std::mutex handler_mutex_;
    OperationHandler handler_;
};

// ---------------------------------------------------------------------------------------------------------------
// Dialogs

struct FileFilter {
    std::string name;                     // what the user reads ("图片")
    std::vector<std::string> extensions;  // without the dot ("jpg"); "*" means every file
};

struct FileDialogOptions {
    std::string title;  // empty: the dialog's own title
    std::vector<FileFilter> filters;
    // Open: a folder to start in or a file to start on. Save: the proposed file name, in the folder it names when
    // the path is absolute.
    std::optional<std::filesystem::path> default_path;
    bool directory = false;  // open: choose a folder instead of a file
    std::string parent;      // label of the window that asked; the dialog stays above it
};

enum class MessageKind { Info, Warning, Error };

struct MessageOptions {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::Info;
    std::string parent;
};

// The file the user chose, or none when they closed the dialog without choosing.
using FileAnswer = std::function<void(std::optional<std::filesystem::path>)>;

// The dialogs themselves, called on the main thread. Each answers exactly once through its callback: at once, or
// when the user closes the dialog; nothing waits for the user on the main thread.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void message(const MessageOptions& options, std::function<void()> done) = 0;
    virtual void confirm(const MessageOptions& options, std::function<void(bool)> done) = 0;
    virtual void open_file(const FileDialogOptions& options, FileAnswer done) = 0;
    virtual void save_file(const FileDialogOptions& options, FileAnswer done) = 0;
};

// Without a display there is nobody to ask: messages are logged, confirmations answer no, the open dialog answers
// with the file QUILLMATE_OPEN_FILE names and the save dialog with the one QUILLMATE_SAVE_FILE names (nothing when
// the variable is unset).
class HeadlessDialogs final : public Dialogs {
public:
    void message(const MessageOptions& options, std::function<void()> done) override;
    void confirm(const MessageOptions& options, std::function<void(bool)> done) override;
    void open_file(const FileDialogOptions& options, FileAnswer done) override;
    void save_file(const FileDialogOptions& options, FileAnswer done) override;
};

// The program's dialogs: GTK's dialogs when the program has a display, the headless answers otherwise (decided at
// each call, as the display comes up only once the event loop runs).
class DesktopDialogs final : public Dialogs {
public:
    void message(const MessageOptions& options, std::function<void()> done) override;
    void confirm(const MessageOptions& options, std::function<void(bool)> done) override;
    void open_file(const FileDialogOptions& options, FileAnswer done) override;
    void save_file(const FileDialogOptions& options, FileAnswer done) override;

private:
    HeadlessDialogs headless_;
};

// Test double: answers from its fields and records the calls. With `hold_file_dialogs` a file dialog stays open
// (a user still choosing) until answer_held_file_dialog.
class ScriptedDialogs final : public Dialogs {
public:
    void message(const MessageOptions& options, std::function<void()> done) override;
    void confirm(const MessageOptions& options, std::function<void(bool)> done) override;
    void open_file(const FileDialogOptions& options, FileAnswer done) override;
    void save_file(const FileDialogOptions& options, FileAnswer done) override;

    bool confirm_answer = false;
    std::optional<std::filesystem::path> open_answer;
    std::optional<std::filesystem::path> save_answer;
    bool hold_file_dialogs = false;
    // Answers the oldest file dialog left open; false when none is.
    bool answer_held_file_dialog(std::optional<std::filesystem::path> chosen);
    std::vector<std::string> calls() const;  // "message:<title>", "confirm:<title>", "open:<title>", "save:<title>"
    std::vector<FileDialogOptions> file_dialogs() const;  // the options of each file dialog, in order

private:
    void file_dialog(const char* kind, const FileDialogOptions& options,
                     const std::optional<std::filesystem::path>& answer, FileAnswer done);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<FileDialogOptions> file_dialogs_;
    std::vector<FileAnswer> held_;
};

// The name-matching patterns of a filter's extensions, letter case ignored ("png" -> "*.[pP][nN][gG]"); "*" is
// every file. An extension that holds a path separator, a pattern character or a control character is left out.
std::vector<std::string> file_filter_patterns(const std::vector<std::string>& extensions);

class DialogPlugin final : public Plugin {
public:
    DialogPlugin();  // DesktopDialogs
    explicit DialogPlugin(std::shared_ptr<Dialogs> dialogs);
    std::string_view name() const override { return "dialog"; }
    Status initialize(AppHandle& app) override;

    // The dialogs from any thread: each runs on the main thread (queued when called elsewhere) and answers
    // through its callback; when the event loop does not run they answer no / nothing chosen at once.
    void message(MessageOptions options, std::function<void()> done);
    void confirm(MessageOptions options, std::function<void(bool)> done);
    void open_file(FileDialogOptions options, FileAnswer done);
    // The path chosen is kept for the window that asked (`options.parent`) until `take_saved_path` uses it or the
    // window's next save dialog ends; a dialog closed without a choice leaves none.
    void save_file(FileDialogOptions options, FileAnswer done);
    // Whether `path` is the one the last save dialog of window `label` returned; it counts once, so that a write
    // to a place the user chose cannot be repeated, and a page cannot name a place nobody chose.
    bool take_saved_path(const std::string& label, const std::filesystem::path& path);

private:
    // Runs `show` on the main thread, else `unanswered`.
    void on_main_thread(std::function<void()> show, std::function<void()> unanswered);
    struct SavedPaths;
    std::shared_ptr<Dialogs> dialogs_;
    std::shared_ptr<SavedPaths> saved_;
    std::weak_ptr<AppState> app_;
};

// ---------------------------------------------------------------------------------------------------------------
// Autostart: an XDG autostart entry $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/autostart)

class AutostartPlugin final : public Plugin {
public:
    struct Options {
        std::vector<std::string> args;                   // extra arguments of the started program (none)
        std::optional<std::filesystem::path> program;    // default: /proc/self/exe
    };
    AutostartPlugin();
    explicit AutostartPlugin(Options options);
    std::string_view name() const override { return "autostart"; }
    Status initialize(AppHandle& app) override;

    Status enable();
    Status disable();  // a missing entry is no error
    Result<bool> is_enabled() const;
    Result<std::filesystem::path> entry_path() const;

private:
    Options options_;
    std::string app_name_;
    std::string identifier_;
};

}  // namespace qm::framework
