#include "framework/plugins.hpp"

#include <cctype>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/owned_fd.hpp"
#include "framework/display.hpp"
#include "json/nesting.hpp"
#include "logging/logger.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"

namespace qm::framework {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHandOverBytes = 1024 * 1024;
constexpr int kHandOverTimeoutMs = 5000;
// A second launch sends its line at once; a client that has not done so by then is dropped.
constexpr auto kClientDeadline = std::chrono::milliseconds(2000);
// Hand-overs served at the same time; a connection beyond them is closed at once.
constexpr std::size_t kMaxClients = 32;
// Said on standard error by a launch that finds a live instance which does not take its hand-over.
constexpr std::string_view kInstanceNotAnswering =
    "青禾智语输入法已在运行，但没有接收这次启动的请求；为避免运行两个实例，本次启动已退出。";

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    if (p.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// Waits until fd is readable/writable; false on timeout or error.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events);
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_fd(fd, POLLOUT, kHandOverTimeoutMs)) return false;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one line (without the line feed), at most `limit` bytes, before `deadline`.
std::optional<std::string> read_line(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left.count()))) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) {
            out.resize(nl);
            return out;
        }
        if (out.size() > limit) return std::nullopt;
    }
}

Result<OwnedFd> connect_to(const fs::path& path, bool& nobody_listens) {
    nobody_listens = false;
    auto addr = socket_address(path);
    if (!addr) return fail(addr.error());
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("socket failed", last_error());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) nobody_listens = true;
        return fail("connect failed: " + path.string(), last_error());
    }
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Single instance

Result<fs::path> single_instance_socket_path(std::string_view identifier) {
    // A runtime folder that is missing or not a folder would leave every launch without single instance.
    if (auto runtime = platform::env_text("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
        struct stat st{};
        if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return fs::path(*runtime) / (std::string(identifier) + ".sock");
    }
    fs::path dir = platform::temp_dir() / (std::string(identifier) + "-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("create dir failed: " + dir.string(), last_error());
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return fail("stat failed: " + dir.string(), last_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("refusing single-instance folder not private to this user: " + dir.string());
    return dir / "single-instance.sock";
}

SecondInstance current_launch() {
    SecondInstance launch;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        launch.args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    std::error_code ec;
    launch.cwd = fs::current_path(ec).string();
    return launch;
}

struct SingleInstanceListener::Impl {
    fs::path path;
    OwnedFd listen_fd;
    OwnedFd wake_read, wake_write;
    std::thread thread;
    std::function<void(SecondInstance)> on_hand_over;
    std::stop_source stop;  // the first stop() wakes the loop and ends it
    // The clients being served, each on a thread of its own, so that a silent one holds up nobody else.
    struct Client {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Client> clients;

    void serve_one(int client) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            qm::log::warn("[single-instance] refused a hand-over from another user");
            return;
        }
        auto line = read_line(client, kMaxHandOverBytes, std::chrono::steady_clock::now() + kClientDeadline);
        if (!line || !qm::json::nesting_within(*line)) return;
        nlohmann::json msg = nlohmann::json::parse(*line, nullptr, false);
        if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return;
        SecondInstance launch;
        for (const auto& a : msg["args"]) {
            if (!a.is_string()) return;
            launch.args.push_back(a.get<std::string>());
        }
        if (msg.contains("cwd") && msg["cwd"].is_string()) launch.cwd = msg["cwd"].get<std::string>();
        write_all(client, "ok\n");
        if (on_hand_over) on_hand_over(std::move(launch));
    }

    void reap(bool all) {
        std::erase_if(clients, [all](Client& c) {
            if (!all && !c.done->load()) return false;
            if (c.thread.joinable()) c.thread.join();
            return true;
        });
    }

    void loop() {
        pthread_setname_np(pthread_self(), "single-instance");
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            int r = ::poll(fds, 2, 500);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || stop.stop_requested() || (fds[1].revents & POLLIN)) break;
            reap(false);
            if (fds[0].revents & POLLIN) {
                OwnedFd client(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.get() < 0 || clients.size() >= kMaxClients) continue;
                auto done = std::make_shared<std::atomic<bool>>(false);
                std::thread serving([this, done, fd = std::make_shared<OwnedFd>(std::move(client))] {
                    serve_one(fd->get());
                    done->store(true);
                });
                clients.push_back({std::move(serving), std::move(done)});
            }
        }
        reap(true);
    }
};

SingleInstanceListener::SingleInstanceListener() : impl_(std::make_unique<Impl>()) {}
SingleInstanceListener::~SingleInstanceListener() { stop(); }

Result<std::unique_ptr<SingleInstanceListener>> SingleInstanceListener::start(
    fs::path socket_path, std::function<void(SecondInstance)> on_hand_over) {
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("socket failed", last_error());
    mode_t old_mask = ::umask(077);
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    if (bound != 0 && errno == EADDRINUSE) {
        bool nobody = false;
        auto probe = connect_to(socket_path, nobody);
        if (probe) {
            ::umask(old_mask);
            return fail("another instance listens on " + socket_path.string());
        }
        if (nobody) {
            ::unlink(socket_path.c_str());  // stale socket of an instance that died
            bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
        }
    }
    auto bind_error = last_error();
    ::umask(old_mask);
    if (bound != 0) return fail("bind failed: " + socket_path.string(), bind_error);
    if (::listen(fd.get(), 16) != 0) return fail("listen failed", last_error());
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail("pipe failed", last_error());

    std::unique_ptr<SingleInstanceListener> listener(new SingleInstanceListener());
    auto& impl = *listener->impl_;
    impl.path = std::move(socket_path);
    impl.listen_fd = std::move(fd);
    impl.wake_read = OwnedFd(pipefd[0]);
    impl.wake_write = OwnedFd(pipefd[1]);
    impl.on_hand_over = std::move(on_hand_over);
    impl.thread = std::thread([&impl] { impl.loop(); });
    return listener;
}

const fs::path& SingleInstanceListener::path() const { return impl_->path; }

void SingleInstanceListener::stop() {
    if (!impl_ || !impl_->stop.request_stop()) return;
    if (impl_->wake_write.get() >= 0) {
        char c = 1;
        (void)!::write(impl_->wake_write.get(), &c, 1);
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->listen_fd.reset();
    ::unlink(impl_->path.c_str());
}

Result<bool> hand_over_to_running_instance(const fs::path& socket_path, const SecondInstance& launch,
                                           std::chrono::milliseconds timeout) {
    bool nobody = false;
    auto fd = connect_to(socket_path, nobody);
    if (!fd) {
        if (nobody) return false;
        return fail(fd.error());
    }
    nlohmann::json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
    std::string line = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!write_all(fd->get(), line)) return fail("hand-over to the running instance failed");
    auto answer = read_line(fd->get(), 64, std::chrono::steady_clock::now() + timeout);
    if (!answer || *answer != "ok") return fail("the running instance did not accept the hand-over");
    return true;
}

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}
SingleInstancePlugin::SingleInstancePlugin(Callback callback, Options options)
    : callback_(std::move(callback)), options_(std::move(options)) {}
SingleInstancePlugin::~SingleInstancePlugin() {
    if (listener_) listener_->stop();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

enum class InstanceLock { Taken, HeldByOther, Unavailable };

// Takes the lock that marks the live instance. Kept open (and so held) through `fd` on success.
InstanceLock take_instance_lock(const fs::path& socket_path, int& fd) {
    fs::path lock_path = socket_path;
    lock_path += ".lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return InstanceLock::Unavailable;
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(lock);
        return error == EWOULDBLOCK ? InstanceLock::HeldByOther : InstanceLock::Unavailable;
    }
    fd = lock;
    return InstanceLock::Taken;
}

}  // namespace

Status SingleInstancePlugin::initialize(AppHandle& app) {
    fs::path path;
    if (options_.socket_path) {
        path = *options_.socket_path;
    } else {
        auto p = single_instance_socket_path(app.identifier());
        if (!p) {
            qm::log::warn("[single-instance] {}; running without single-instance", p.error().full_text());
            return {};
        }
        path = *p;
    }
    auto end_process = [this](int code) {
        if (options_.exit_process) return options_.exit_process(code);
        std::fflush(nullptr);
        std::exit(code);
    };
    SecondInstance self = options_.self ? *options_.self : current_launch();
    auto handed = hand_over_to_running_instance(path, self, options_.hand_over_timeout);
    auto lock = InstanceLock::Unavailable;
    if (!(handed && *handed)) lock = take_instance_lock(path, lock_fd_);
    if (lock == InstanceLock::HeldByOther) {
        // A live instance: it may still be starting, busy, or on its way out; give it a moment.
        auto until = std::chrono::steady_clock::now() + options_.live_instance_wait;
        while (lock == InstanceLock::HeldByOther && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            handed = hand_over_to_running_instance(path, self, options_.hand_over_timeout);
            if (handed && *handed) break;
            lock = take_instance_lock(path, lock_fd_);
        }
        if (lock == InstanceLock::HeldByOther && !(handed && *handed)) {
            std::fprintf(stderr, "%s\n", kInstanceNotAnswering.data());
            end_process(1);
            return fail(std::string(kInstanceNotAnswering));
        }
    }
    if (handed && *handed) {
        handed_over_ = true;
        end_process(0);
        return {};
    }
    std::weak_ptr<AppState> weak = app.state();
    auto callback = callback_;
    auto listener = SingleInstanceListener::start(path, [weak, callback](SecondInstance launch) {
        auto state = weak.lock();
        if (!state || !callback) return;
        AppHandle app(state);
        (void)app.run_on_main_thread([app, callback, launch = std::move(launch)]() mutable {
            AppHandle handle = app;
            callback(handle, std::move(launch.args), std::move(launch.cwd));
        });
    });
    if (!listener) {
        qm::log::warn("[single-instance] {}; running without single-instance", listener.error().full_text());
        return {};
    }
    listener_ = std::move(*listener);
    return {};
}

void SingleInstancePlugin::on_exit(AppHandle&) {
    if (listener_) listener_->stop();
}

// ---------------------------------------------------------------------------------------------------------------
// Opener

namespace {
Status spawn_xdg_open(const std::string& target) {
    if (target.empty()) return fail("nothing to open");
    auto started = platform::spawn_detached({"xdg-open", target});
    if (!started)
        return fail("failed to run xdg-open", std::error_code(started.error().code, std::generic_category()));
    return {};
}
}  // namespace

bool is_openable_web_address(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    std::string_view rest = url.substr(scheme.size());
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    return !host.empty() && host.front() != ':';
}

Status XdgOpener::open_path(const fs::path& path) { return spawn_xdg_open(path.string()); }
Status XdgOpener::open_url(const std::string& url) {
    if (!is_openable_web_address(url)) return fail(std::string(kOnlyWebAddresses));
    return spawn_xdg_open(url);
}

Status RecordingOpener::open_path(const fs::path& path) {
    if (fail_with) return fail(*fail_with);
    std::lock_guard lock(mutex_);
    opened_.push_back(path.string());
    return {};
}
Status RecordingOpener::open_url(const std::string& url) {
    if (fail_with) return fail(*fail_with);
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}
std::vector<std::string> RecordingOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

OpenerPlugin::OpenerPlugin() : opener_(std::make_shared<XdgOpener>()) {}
OpenerPlugin::OpenerPlugin(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}

// ---------------------------------------------------------------------------------------------------------------
// Updater

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config) : config_(std::move(config)) {}

void UpdaterPlugin::set_operation_handler(OperationHandler handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
}

bool UpdaterPlugin::run_operation(AppHandle app, std::string window, std::string operation, nlohmann::json args,
                                  std::function<void(bool, std::string)> reply) const {
    OperationHandler handler;
    {
        std::lock_guard lock(handler_mutex_);
        handler = handler_;
    }
    if (!handler) return false;
    handler(std::move(app), std::move(window), std::move(operation), std::move(args), std::move(reply));
    return true;
}

std::vector<std::string> UpdaterPlugin::resolved_endpoints() const {
#if defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "x86_64";
#endif
    std::vector<std::string> out;
    for (std::string e : config_.endpoints) {
        for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"{{target}}", "linux"},
                                  std::pair<std::string_view, std::string_view>{"{{arch}}", arch}}) {
            for (auto pos = e.find(key); pos != std::string::npos; pos = e.find(key, pos + value.size()))
                e.replace(pos, key.size(), value);
        }
        out.push_back(std::move(e));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Dialogs

void HeadlessDialogs::message(const MessageOptions& options, std::function<void()> done) {
    qm::log::info("[dialog] no display; message box \"{}\" not shown", options.title);
    done();
}
void HeadlessDialogs::confirm(const MessageOptions& options, std::function<void(bool)> done) {
    qm::log::info("[dialog] no display; confirmation \"{}\" answered no", options.title);
    done(false);
}
// Without a display nobody can pick a file: QUILLMATE_OPEN_FILE names the file that a headless run picks.
void HeadlessDialogs::open_file(const FileDialogOptions& options, FileAnswer done) {
    const char* chosen = std::getenv("QUILLMATE_OPEN_FILE");
    if (!chosen || !*chosen) return done(std::nullopt);
    qm::log::info("[dialog] no display; file dialog \"{}\" answered with QUILLMATE_OPEN_FILE", options.title);
    done(fs::path(chosen));
}
void HeadlessDialogs::save_file(const FileDialogOptions& options, FileAnswer done) {
    const char* chosen = std::getenv("QUILLMATE_SAVE_FILE");
    if (!chosen || !*chosen) {
        qm::log::info("[dialog] no display; save dialog \"{}\" answered that nothing was chosen", options.title);
        return done(std::nullopt);
    }
    qm::log::info("[dialog] no display; save dialog \"{}\" answered with QUILLMATE_SAVE_FILE", options.title);
    done(fs::path(chosen));
}

void DesktopDialogs::message(const MessageOptions& options, std::function<void()> done) {
    if (!display_message(options, done)) headless_.message(options, std::move(done));
}
void DesktopDialogs::confirm(const MessageOptions& options, std::function<void(bool)> done) {
    if (!display_confirm(options, done)) headless_.confirm(options, std::move(done));
}
void DesktopDialogs::open_file(const FileDialogOptions& options, FileAnswer done) {
    if (!display_file_dialog(FileDialogKind::Open, options, done)) headless_.open_file(options, std::move(done));
}
void DesktopDialogs::save_file(const FileDialogOptions& options, FileAnswer done) {
    if (!display_file_dialog(FileDialogKind::Save, options, done)) headless_.save_file(options, std::move(done));
}

void ScriptedDialogs::message(const MessageOptions& options, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("message:" + options.title);
    }
    done();
}
void ScriptedDialogs::confirm(const MessageOptions& options, std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("confirm:" + options.title);
    }
    done(confirm_answer);
}
void ScriptedDialogs::file_dialog(const char* kind, const FileDialogOptions& options,
                                  const std::optional<fs::path>& answer, FileAnswer done) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(kind) + ":" + options.title);
        file_dialogs_.push_back(options);
        if (hold_file_dialogs) {
            held_.push_back(std::move(done));
            return;
        }
    }
    done(answer);
}
void ScriptedDialogs::open_file(const FileDialogOptions& options, FileAnswer done) {
    file_dialog("open", options, open_answer, std::move(done));
}
void ScriptedDialogs::save_file(const FileDialogOptions& options, FileAnswer done) {
    file_dialog("save", options, save_answer, std::move(done));
}
bool ScriptedDialogs::answer_held_file_dialog(std::optional<fs::path> chosen) {
    FileAnswer done;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return false;
        done = std::move(held_.front());
        held_.erase(held_.begin());
    }
    done(std::move(chosen));
    return true;
}
std::vector<std::string> ScriptedDialogs::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}
std::vector<FileDialogOptions> ScriptedDialogs::file_dialogs() const {
    std::lock_guard lock(mutex_);
    return file_dialogs_;
}

std::vector<std::string> file_filter_patterns(const std::vector<std::string>& extensions) {
    std::vector<std::string> patterns;
    for (std::string_view extension : extensions) {
        if (extension.starts_with('.')) extension.remove_prefix(1);
        if (extension == "*") {
            patterns.emplace_back("*");
            continue;
        }
        if (extension.empty()) continue;
        std::string pattern = "*.";
        bool usable = true;
        for (char c : extension) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f || std::string_view("/\\*?[]").find(c) != std::string_view::npos) {
                usable = false;
                break;
            }
            if (std::isalpha(u)) {
                pattern += '[';
                pattern += static_cast<char>(std::tolower(u));
                pattern += static_cast<char>(std::toupper(u));
                pattern += ']';
            } else {
                pattern += c;
            }
        }
        if (usable && std::find(patterns.begin(), patterns.end(), pattern) == patterns.end())
            patterns.push_back(std::move(pattern));
    }
    return patterns;
}

struct DialogPlugin::SavedPaths {
    std::mutex mutex;
    std::map<std::string, fs::path, std::less<>> by_window;
};

DialogPlugin::DialogPlugin() : DialogPlugin(std::make_shared<DesktopDialogs>()) {}
DialogPlugin::DialogPlugin(std::shared_ptr<Dialogs> dialogs)
    : dialogs_(std::move(dialogs)), saved_(std::make_shared<SavedPaths>()) {}

Status DialogPlugin::initialize(AppHandle& app) {
    app_ = app.state();
    return {};
}

void DialogPlugin::on_main_thread(std::function<void()> show, std::function<void()> unanswered) {
    auto state = app_.lock();
    if (!state) return unanswered();
    AppHandle app(state);
    if (app.is_main_thread()) return show();
    if (!app.run_on_main_thread(std::move(show))) unanswered();
}

void DialogPlugin::message(MessageOptions options, std::function<void()> done) {
    on_main_thread([dialogs = dialogs_, options, done] { dialogs->message(options, done); }, done);
}
void DialogPlugin::confirm(MessageOptions options, std::function<void(bool)> done) {
    on_main_thread([dialogs = dialogs_, options, done] { dialogs->confirm(options, done); }, [done] { done(false); });
}
void DialogPlugin::open_file(FileDialogOptions options, FileAnswer done) {
    on_main_thread([dialogs = dialogs_, options, done] { dialogs->open_file(options, done); },
                   [done] { done(std::nullopt); });
}
void DialogPlugin::save_file(FileDialogOptions options, FileAnswer done) {
    FileAnswer keep = [saved = saved_, label = options.parent, done](std::optional<fs::path> chosen) {
        {
            std::lock_guard lock(saved->mutex);
            if (chosen) saved->by_window[label] = *chosen;
            else saved->by_window.erase(label);
        }
        done(std::move(chosen));
    };
    on_main_thread([dialogs = dialogs_, options, keep] { dialogs->save_file(options, keep); },
                   [keep] { keep(std::nullopt); });
}

bool DialogPlugin::take_saved_path(const std::string& label, const fs::path& path) {
    std::lock_guard lock(saved_->mutex);
    auto it = saved_->by_window.find(label);
    if (it == saved_->by_window.end() || it->second.native() != path.native()) return false;
    saved_->by_window.erase(it);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Autostart

namespace {

// One argument of an Exec line: quoted, with the characters the desktop-entry format reserves escaped, and the
// backslashes escaped once more for the string value the line is.
std::string exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

AutostartPlugin::AutostartPlugin() = default;
AutostartPlugin::AutostartPlugin(Options options) : options_(std::move(options)) {}

Status AutostartPlugin::initialize(AppHandle& app) {
    app_name_ = app.product_name();
    identifier_ = app.identifier();
    return {};
}

Result<fs::path> AutostartPlugin::entry_path() const {
    fs::path base;
    if (auto xdg = platform::env_text("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (auto home = platform::home_dir()) {
        base = *home / ".config";
    } else {
        return fail("no configuration folder for the autostart entry (neither XDG_CONFIG_HOME nor HOME is set)");
    }
    std::string name = identifier_.empty() ? std::string("quillmate") : identifier_;
    return base / "autostart" / (name + ".desktop");
}

Status AutostartPlugin::enable() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    fs::path program = options_.program ? *options_.program : fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find the program's path", ec);
    std::string exec = exec_argument(program.string());
    for (const auto& a : options_.args) exec += " " + exec_argument(a);
    std::string name = app_name_.empty() ? std::string("quillmate") : app_name_;
    if (has_control(exec) || has_control(name)) return fail("autostart entry would hold control characters");
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nComment=" + name +
                        " startup script\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
    return write_file_atomically(*path, entry);
}

Status AutostartPlugin::disable() {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return fail("remove failed: " + path->string(), ec);
    return {};
}

Result<bool> AutostartPlugin::is_enabled() const {
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    return fs::exists(*path, ec);
}

}  // namespace qm::framework
