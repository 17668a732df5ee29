// Plugins: single instance over a Unix socket, autostart entry, updater endpoints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <condition_variable>
#include <functional>

#include "framework/plugins.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"

using namespace qm::framework;
using qm::testsupport::RunningApp;
using qm::testsupport::ScopedEnv;
using qm::testsupport::TempDir;
using qm::testsupport::test_app_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    return addr;
}

// The hand-overs a listener received.
struct HandOvers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondInstance> got;
    std::function<void(SecondInstance)> sink() {
        return [this](SecondInstance s) {
            std::lock_guard lock(m);
            got.push_back(std::move(s));
            cv.notify_all();
        };
    }
    bool wait_for_one() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return !got.empty(); });
    }
};

TEST(SingleInstance, SocketPathUsesTheRuntimeFolderElseAPrivateTempFolder) {
    TempDir dir;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
        EXPECT_EQ(single_instance_socket_path("com.example.app").value(), dir / "com.example.app.sock");
    }
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", dir.path().string());
    auto path = single_instance_socket_path("com.example.app");
    ASSERT_TRUE(path) << path.error().full_text();
    auto folder = path->parent_path();
    EXPECT_EQ(path->filename(), "single-instance.sock");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A folder that others may enter is refused, not used.
    ::chmod(folder.c_str(), 0777);
    auto refused = single_instance_socket_path("com.example.app");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("not private"));
}

TEST(SingleInstance, HandOverReachesTheListenerAndStaleSocketsAreReplaced) {
    TempDir dir;
    auto path = dir / "app.sock";
    EXPECT_EQ(hand_over_to_running_instance(path, {{"quillmate"}, "/"}).value(), false);  // nobody there

    // A socket file left by a dead instance.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = unix_address(path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    HandOvers received;
    auto listener = SingleInstanceListener::start(path, received.sink());
    ASSERT_TRUE(listener) << listener.error().full_text();
    EXPECT_FALSE(SingleInstanceListener::start(path, [](SecondInstance) {}));  // one listener per socket

    SecondInstance launch{{"/usr/bin/quillmate", "--toggle-qa", "带空格 的参数"}, "/home/u"};
    ASSERT_EQ(hand_over_to_running_instance(path, launch).value(), true);
    ASSERT_TRUE(received.wait_for_one());
    {
        std::lock_guard lock(received.m);
        EXPECT_EQ(received.got[0].args, launch.args);
        EXPECT_EQ(received.got[0].cwd, "/home/u");
    }
    (*listener)->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SingleInstance, SecondLaunchHandsOverAndTheFirstGetsItOnItsMainThread) {
    TempDir dir;
    auto path = dir / "instance.sock";
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> received;
    bool on_main = false;
    RunningApp first(test_app_config(), [&](Builder& b) {
        SingleInstancePlugin::Options options;
        options.socket_path = path;
        options.self = SecondInstance{{"quillmate"}, "/"};
        b.plugin(std::make_unique<SingleInstancePlugin>(
            [&](AppHandle& app, std::vector<std::string> args, std::string cwd) {
                std::lock_guard lock(m);
                received = args;
                received.push_back(cwd);
                on_main = app.is_main_thread();
                cv.notify_all();
            },
            options));
    });

    int exit_code = -1;
    Builder second(test_app_config());
    SingleInstancePlugin::Options options;
    options.socket_path = path;
    options.self = SecondInstance{{"quillmate", "--toggle-dictation"}, "/tmp"};
    options.exit_process = [&](int code) { exit_code = code; };
    second.plugin(std::make_unique<SingleInstancePlugin>([](AppHandle&, auto, auto) {}, options));
    auto built = second.build();
    ASSERT_TRUE(built);
    EXPECT_EQ(exit_code, 0);
    EXPECT_TRUE(built->handle().plugin<SingleInstancePlugin>()->handed_over());

    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !received.empty(); }));
    EXPECT_THAT(received, ElementsAre("quillmate", "--toggle-dictation", "/tmp"));
    EXPECT_TRUE(on_main);
}

TEST(SingleInstance, AMissingOrFileRuntimeFolderFallsBackToThePrivateTempFolder) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    std::filesystem::create_directories(dir / "tmp");
    qm::testsupport::write_text(dir / "a-file", "x");
    for (auto runtime : {dir / "missing", dir / "a-file"}) {
        ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
        auto path = single_instance_socket_path("com.example.app");
        ASSERT_TRUE(path) << path.error().full_text();
        EXPECT_EQ(path->parent_path().parent_path(), dir / "tmp") << runtime;
        EXPECT_EQ(path->filename(), "single-instance.sock");
    }
}

TEST(SingleInstance, SilentClientsDoNotHoldUpTheNextHandOver) {
    TempDir dir;
    auto path = dir / "app.sock";
    HandOvers received;
    auto listener = SingleInstanceListener::start(path, received.sink());
    ASSERT_TRUE(listener) << listener.error().full_text();
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = unix_address(path);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        silent.push_back(fd);
    }
    auto handed = hand_over_to_running_instance(path, {{"quillmate", "--toggle-qa"}, "/"});
    ASSERT_TRUE(handed) << handed.error().full_text();
    EXPECT_TRUE(*handed);
    EXPECT_TRUE(received.wait_for_one());
    for (int fd : silent) ::close(fd);
    (*listener)->stop();
}

TEST(SingleInstance, ALaunchThatCannotReachALiveInstanceExitsInsteadOfBecomingASecondOne) {
    TempDir dir;
    auto path = dir / "app.sock";
    // A live instance that does not answer: it holds the lock, and its socket accepts but never replies.
    int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int deaf = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unix_address(path);
    ASSERT_EQ(::bind(deaf, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(deaf, 8), 0);

    auto launch = [&](std::vector<int>& exits) {
        Builder builder(test_app_config());
        SingleInstancePlugin::Options options;
        options.socket_path = path;
        options.self = SecondInstance{{"quillmate", "--toggle-dictation"}, "/"};
        options.exit_process = [&](int code) { exits.push_back(code); };
        options.hand_over_timeout = std::chrono::milliseconds(200);
        options.live_instance_wait = std::chrono::milliseconds(300);
        builder.plugin(std::make_unique<SingleInstancePlugin>([](AppHandle&, auto, auto) {}, options));
        return builder.build();
    };
    std::vector<int> exits;
    auto refused = launch(exits);
    EXPECT_THAT(exits, ElementsAre(1));
    EXPECT_FALSE(refused);

    // The same with no socket at all (the instance is still starting, or its socket was removed).
    ::close(deaf);
    std::filesystem::remove(path);
    exits.clear();
    EXPECT_FALSE(launch(exits));
    EXPECT_THAT(exits, ElementsAre(1));

    // Once the holder is gone, the socket left behind is stale: the next launch becomes the instance.
    {
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(stale);
    }
    ::close(lock);
    exits.clear();
    auto instance = launch(exits);
    ASSERT_TRUE(instance);
    EXPECT_TRUE(exits.empty());
    auto handed = hand_over_to_running_instance(path, {{"quillmate"}, "/"});
    ASSERT_TRUE(handed) << handed.error().full_text();
    EXPECT_TRUE(*handed);
}

TEST(Autostart, EntryIsWrittenQuotedAndRemoved) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    Builder builder(test_app_config());
    AutostartPlugin::Options options;
    options.program = "/opt/My App/bin/quill$mate";
    builder.plugin(std::make_unique<AutostartPlugin>(options));
    auto app = builder.build();
    ASSERT_TRUE(app);
    auto* autostart = app->handle().plugin<AutostartPlugin>();
    ASSERT_NE(autostart, nullptr);
    EXPECT_FALSE(autostart->is_enabled().value());
    ASSERT_TRUE(autostart->enable());
    auto path = dir / "autostart/com.example.quillmate-test.desktop";
    EXPECT_EQ(autostart->entry_path().value(), path);
    EXPECT_TRUE(autostart->is_enabled().value());
    EXPECT_EQ(qm::testsupport::read_text(path),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=青禾智语输入法\nComment=青禾智语输入法 startup "
              "script\nExec=\"/opt/My App/bin/quill\\\\$mate\"\nStartupNotify=false\nTerminal=false\n");
    ASSERT_TRUE(autostart->disable());
    EXPECT_FALSE(autostart->is_enabled().value());
    EXPECT_TRUE(autostart->disable());  // a missing entry is no error
}

TEST(Updater, EndpointPlaceholdersAreFilled) {
    UpdaterPlugin updater({{"https://updates.example.test/updates/ferncast/latest-{{target}}-{{arch}}.json"}, "key"});
    auto endpoints = updater.resolved_endpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_THAT(endpoints[0], ::testing::StartsWith("https://updates.example.test/updates/ferncast/latest-linux-"));
    EXPECT_EQ(endpoints[0].find("{{"), std::string::npos);
}

}  // namespace

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

int run_probe(const std::vector<std::string>& args, const std::string& socket) {
    std::string probe = std::string(QM_BINARY_DIR) + "/tests/framework/single_instance_probe";
    std::vector<std::string> argv_store = {probe};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    ScopedEnv env("QM_PROBE_SOCKET", socket);
    pid_t pid = 0;
    if (::posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ARealSecondProcessHandsOverItsCommandLineAndExitsZero) {
    TempDir dir;
    auto path = dir / "probe.sock";
    EXPECT_EQ(run_probe({}, path.string()), 3);  // nobody running: it becomes the instance

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> args;
    std::string cwd;
    RunningApp first(test_app_config(), [&](Builder& b) {
        SingleInstancePlugin::Options options;
        options.socket_path = path;
        b.plugin(std::make_unique<SingleInstancePlugin>(
            [&](AppHandle&, std::vector<std::string> a, std::string c) {
                std::lock_guard lock(m);
                args = std::move(a);
                cwd = std::move(c);
                cv.notify_all();
            },
            options));
    });
    EXPECT_EQ(run_probe({"--verbose", "--toggle-qa", "两 个词"}, path.string()), 0);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !args.empty(); }));
    ASSERT_EQ(args.size(), 4u);
    EXPECT_THAT(args[0], ::testing::EndsWith("single_instance_probe"));
    EXPECT_THAT(std::vector<std::string>(args.begin() + 1, args.end()),
                ElementsAre("--verbose", "--toggle-qa", "两 个词"));
    EXPECT_EQ(cwd, std::filesystem::current_path().string());
}

}  // namespace
