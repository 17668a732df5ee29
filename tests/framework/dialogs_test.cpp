// The dialogs the pages open: what a page sends reaches the dialog, the answer comes back when the user is done
// while other calls go on, the answers without a display, and GTK's dialogs on a private Xvfb display.
#include <fnmatch.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_state.hpp"
#include "framework/plugins.hpp"
#include "support/bridge_client.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/running_app.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

// Fontconfig parses the system's font configuration once, when GTK first lays out text, and keeps it for the life
// of the process; the leak check at exit would count it as lost.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace fs = std::filesystem;
using namespace qm::framework;
using qm::testsupport::BridgeClient;
using qm::testsupport::RunningApp;
using qm::testsupport::ScopedEnv;
using qm::testsupport::test_app_config;
using qm::testsupport::token_of;
using ::testing::HasSubstr;

namespace {

using json = nlohmann::json;

// The filters argument of a page: one filter with its extensions.
json one_filter(const std::string& name, const json& extensions) {
    return json::array({json{{"name", name}, {"extensions", extensions}}});
}

// The program with scripted dialogs (or its own ones), a page session of `main` and one of `capsule`.
class DialogCommand : public ::testing::Test {
protected:
    void start(std::shared_ptr<Dialogs> with) {
        app = std::make_unique<RunningApp>(test_app_config(), [&](Builder& b) {
            b.plugin(with ? std::make_unique<DialogPlugin>(with) : std::make_unique<DialogPlugin>());
        });
        const std::string origin = app->handle().bridge_origin();
        const auto port = static_cast<uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
        main = BridgeClient::connect(port, token_of(app->handle().get_window("main")->url()));
        capsule = BridgeClient::connect(port, token_of(app->handle().get_window("capsule")->url()));
        ASSERT_TRUE(main && capsule);
    }
    void SetUp() override { start(dialogs); }

    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<RunningApp> app;
    std::unique_ptr<BridgeClient> main, capsule;
};

TEST_F(DialogCommand, WhatThePagesSendReachesTheDialog) {
    // The two calls the pages make: an image for a new case, and the proposed name of the exported log.
    auto image =
        main->call("plugin:dialog|open",
                   {{"title", ""}, {"filters", one_filter("图片", json::array({"jpg", "jpeg", "png", "webp"}))}});
    auto log =
        capsule->call("plugin:dialog|save", {{"title", ""}, {"defaultPath", "quillmate-2026-12-17T01-02-03.log"}});
    auto folder =
        main->call("plugin:dialog|open", {{"title", "选择模型文件夹"}, {"directory", true}, {"defaultPath", "/opt"}});
    ASSERT_TRUE(image && log && folder);
    for (const auto* answer : {&*image, &*log, &*folder}) EXPECT_EQ((*answer)["ok"], true) << answer->dump();

    const auto seen = dialogs->file_dialogs();
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_EQ(seen[0].filters.size(), 1u);
    EXPECT_EQ(seen[0].filters[0].name, "图片");
    EXPECT_THAT(seen[0].filters[0].extensions, ::testing::ElementsAre("jpg", "jpeg", "png", "webp"));
    EXPECT_EQ(seen[0].default_path, std::nullopt);
    EXPECT_FALSE(seen[0].directory);
    EXPECT_EQ(seen[0].parent, "main");

    EXPECT_TRUE(seen[1].filters.empty());
    EXPECT_EQ(seen[1].default_path, fs::path("quillmate-2026-12-17T01-02-03.log"));
    EXPECT_EQ(seen[1].parent, "capsule");

    EXPECT_EQ(seen[2].title, "选择模型文件夹");
    EXPECT_TRUE(seen[2].directory);
    EXPECT_EQ(seen[2].default_path, fs::path("/opt"));
    EXPECT_THAT(dialogs->calls(), ::testing::ElementsAre("open:", "save:", "open:选择模型文件夹"));
}

TEST_F(DialogCommand, TheChosenFileIsTheAnswerAndNothingChosenIsNull) {
    dialogs->open_answer = fs::path("/home/user/图片/下颌线 术后.png");
    auto chosen = main->call("plugin:dialog|open");
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)["result"], "/home/user/图片/下颌线 术后.png");
    auto none = main->call("plugin:dialog|save", {{"defaultPath", "a.log"}});
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)["ok"], true);
    EXPECT_TRUE((*none)["result"].is_null());

    // A name the page could not carry as text is refused instead of being handed back altered.
    dialogs->open_answer = fs::path("/home/user/\xff\xfe.png");
    auto unreadable = main->call("plugin:dialog|open");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ((*unreadable)["ok"], false);
    EXPECT_EQ((*unreadable)["error"], "所选文件的名称含有无法识别的字符，请改名后再选。");
}

TEST_F(DialogCommand, OptionsOfTheWrongKindAreRefusedWithoutOpeningADialog) {
    const std::vector<json> wrong = {
        {{"filters", "图片"}},
        {{"filters", json::array({json{{"extensions", json::array({"png"})}}})}},
        {{"filters", one_filter("图片", "png")}},
        {{"filters", one_filter("图片", json::array({"png", 7}))}},
        {{"filters", json::array({"png"})}},
        {{"defaultPath", 12}},
        {{"defaultPath", std::string("a\0b.log", 7)}},
        {{"title", false}},
        {{"directory", "yes"}},
    };
    for (const auto& args : wrong) {
        for (const char* op : {"plugin:dialog|open", "plugin:dialog|save"}) {
            auto refused = main->call(op, args);
            ASSERT_TRUE(refused);
            EXPECT_EQ((*refused)["ok"], false) << op << " " << args.dump();
            EXPECT_THAT((*refused)["error"].get<std::string>(), HasSubstr("文件对话框的参数不正确")) << args.dump();
        }
    }
    EXPECT_TRUE(dialogs->calls().empty());
    // Absent and null options are no options.
    auto plain = main->call("plugin:dialog|open", {{"filters", nullptr}, {"defaultPath", nullptr}, {"title", nullptr}});
    EXPECT_EQ((*plain)["ok"], true);
}

TEST_F(DialogCommand, AnOpenDialogHoldsUpNothingElse) {
    dialogs->hold_file_dialogs = true;
    const auto asked = main->send_invoke("plugin:dialog|open", {{"title", ""}});
    ASSERT_TRUE(qm::testsupport::eventually([&] { return dialogs->calls().size() == 1; }));
    // While the user is still choosing, the same page and the other window get their answers.
    auto version = main->call("plugin:app|version");
    ASSERT_TRUE(version);
    EXPECT_EQ((*version)["result"], "1.0.54");
    auto shown = capsule->call("plugin:window|show");
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["ok"], true);

    ASSERT_TRUE(dialogs->answer_held_file_dialog(fs::path("/tmp/case.png")));
    auto answer = main->response_to(asked);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"], "/tmp/case.png");
}

TEST_F(DialogCommand, MessagesAndConfirmationsAnswerThroughTheSameDialogs) {
    dialogs->confirm_answer = true;
    auto yes = main->call("plugin:dialog|confirm", {{"title", "删除案例"}, {"message", "确定删除吗？"}});
    auto shown = main->call("plugin:dialog|message", {{"title", "提示"}, {"message", "已保存"}, {"kind", "info"}});
    ASSERT_TRUE(yes && shown);
    EXPECT_EQ((*yes)["result"], true);
    EXPECT_EQ((*shown)["ok"], true);
    EXPECT_THAT(dialogs->calls(), ::testing::ElementsAre("confirm:删除案例", "message:提示"));
}

// Without a display nobody can choose: the headless answers.
class HeadlessDialogCommand : public DialogCommand {
protected:
    void SetUp() override { start(nullptr); }
    ScopedEnv no_display{"DISPLAY", std::nullopt};
};

TEST_F(HeadlessDialogCommand, OpenAnswersTheNamedFileSaveAnswersNothingAndConfirmationsNo) {
    {
        ScopedEnv chosen("QUILLMATE_OPEN_FILE", "/srv/cases/face.png");
        auto open = main->call("plugin:dialog|open", {{"filters", one_filter("图片", json::array({"png"}))}});
        EXPECT_EQ((*open)["result"], "/srv/cases/face.png");
    }
    {
        ScopedEnv unset("QUILLMATE_OPEN_FILE", std::nullopt);
        auto open = main->call("plugin:dialog|open");
        EXPECT_TRUE((*open)["result"].is_null());
    }
    auto save = main->call("plugin:dialog|save", {{"defaultPath", "quillmate-2026-12-17T01-02-03.log"}});
    EXPECT_EQ((*save)["ok"], true);
    EXPECT_TRUE((*save)["result"].is_null());
    auto confirm = main->call("plugin:dialog|confirm", {{"title", "删除案例"}});
    EXPECT_EQ((*confirm)["result"], false);
}

TEST(FileFilterPatterns, MatchTheExtensionsInAnyLetterCaseAndNothingElse) {
    struct Case {
        std::vector<std::string> extensions;
        std::vector<std::string> matching;
        std::vector<std::string> not_matching;
    };
    const std::vector<Case> cases = {
        {{"jpg", "jpeg", "png", "webp"},
         {"face.png", "FACE.PNG", "a.JpEg", "术后.webp"},
         {"face.gif", "png", "face.png.txt"}},
        {{".jsonl", "ndjson"}, {"chat.jsonl", "Chat.NDJSON"}, {"chat.json", "chat.jsonl.bak"}},
        {{"tar.gz"}, {"models.TAR.GZ"}, {"models.gz"}},
        {{"*"}, {"anything", "a.b"}, {}},
    };
    for (const auto& c : cases) {
        const auto patterns = qm::framework::file_filter_patterns(c.extensions);
        auto matches = [&](const std::string& name) {
            for (const auto& p : patterns)
                if (::fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
            return false;
        };
        for (const auto& name : c.matching) EXPECT_TRUE(matches(name)) << name;
        for (const auto& name : c.not_matching) EXPECT_FALSE(matches(name)) << name;
    }
    // An extension a page could use to widen the filter or reach into a path becomes no pattern at all.
    for (const char* unsafe : {"p*g", "p?g", "[pj]ng", "../png", "a/b", "a\\b", "", ".", "pn\ng"})
        EXPECT_TRUE(qm::framework::file_filter_patterns({unsafe}).empty()) << unsafe;
    EXPECT_EQ(qm::framework::file_filter_patterns({"png", "PNG", ".png"}).size(), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// GTK's dialogs on a private display, looked at through GTK itself on the program's main thread.

// The windows of the kind on screen now (main thread only): file dialogs (GTK_TYPE_FILE_CHOOSER), or the questions
// GTK asks itself before replacing a file or when a typed folder is not there (GTK_TYPE_MESSAGE_DIALOG).
std::vector<GtkWidget*> on_screen(GType kind) {
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, kind) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found.push_back(GTK_WIDGET(w->data));
    g_list_free(windows);
    return found;
}
std::vector<GtkWidget*> gtk_questions() { return on_screen(GTK_TYPE_MESSAGE_DIALOG); }

// The user's hand on the display. What it does runs on the main thread from a GLib source of its own, as the user's
// keys and clicks are handled there, and goes on while GTK waits in a loop of its own for an answer (its source runs
// inside that loop too, the program's jobs only if the program lets them). When it goes, a question GTK still asks
// is answered with cancel, so that a test that stopped early still lets the program end.
class Hand {
public:
    explicit Hand(RunningApp& app) : app_(app), queue_(std::make_shared<Queue>()) {
        source_ = g_timeout_source_new(5);
        g_source_set_can_recurse(source_, TRUE);
        g_source_set_callback(source_, &Hand::turn, new std::shared_ptr<Queue>(queue_),
                              [](gpointer q) { delete static_cast<std::shared_ptr<Queue>*>(q); });
        g_source_attach(source_, nullptr);
    }
    ~Hand() {
        auto answered = start([] {
            for (GtkWidget* question : gtk_questions()) gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!app_.ended() && answered.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < until) {
        }
        g_source_destroy(source_);
        g_source_unref(source_);
    }

    // Does `f` on the main thread without waiting for it: a response that makes GTK ask returns once it is answered.
    std::future<void> start(std::function<void()> f) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        std::lock_guard lock(queue_->mutex);
        queue_->actions.push_back([f = std::move(f), done] {
            f();
            done->set_value();
        });
        return future;
    }
    // Does `f` on the main thread and waits for it (at most 10 s); false when it was not done in time.
    bool run(std::function<void()> f) {
        return start(std::move(f)).wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // The text of the question GTK asks on screen, once it is there ("" when none comes).
    std::string question() {
        std::string text;
        qm::testsupport::eventually(
            [&] {
                (void)run([&] {
                    auto questions = gtk_questions();
                    if (questions.empty()) return;
                    gchar* t = nullptr;
                    g_object_get(questions.front(), "text", &t, nullptr);
                    text = t ? t : "";
                    g_free(t);
                });
                return !text.empty();
            },
            std::chrono::seconds(10));
        return text;
    }
    // How many file dialogs are on screen, once there are `count` (fewer when they do not come).
    int file_dialogs(int count) {
        int seen = 0;
        const auto count_them = [&] { seen = static_cast<int>(on_screen(GTK_TYPE_FILE_CHOOSER).size()); };
        qm::testsupport::eventually([&] { return run(count_them) && seen == count; }, std::chrono::seconds(10));
        return seen;
    }
    // Answers GTK's question as its button does.
    bool answer(int response) {
        return run([response] {
            for (GtkWidget* question : gtk_questions()) gtk_dialog_response(GTK_DIALOG(question), response);
        });
    }

private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> actions;
    };
    static gboolean turn(gpointer data) {
        auto& queue = **static_cast<std::shared_ptr<Queue>*>(data);
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard lock(queue.mutex);
                if (queue.actions.empty()) break;
                next = std::move(queue.actions.front());
                queue.actions.pop_front();
            }
            next();  // may return only once GTK's question is answered, in a later turn run inside its loop
        }
        return G_SOURCE_CONTINUE;
    }

    RunningApp& app_;
    std::shared_ptr<Queue> queue_;
    GSource* source_ = nullptr;
};

class DisplayDialogs : public ::testing::Test {
protected:
    // GTK keeps the display it first opened, and GLib the home folder it first read, for the whole process: one
    // private profile (the file chooser's recent files and bookmarks stay in it) and one server for every test.
    static void SetUpTestSuite() {
        profile = new qm::testsupport::PrivateProfile();
        // No session bus: GLib would otherwise start one for the display, which outlives the test.
        no_bus = new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (profile->path() / "no-bus").string());
        // Nor an accessibility bus to reach: GTK would load its bridge to it, which keeps its state to the end.
        no_accessibility = new ScopedEnv("NO_AT_BRIDGE", "1");
        server = new qm::testsupport::XvfbDisplay();
    }
    static void TearDownTestSuite() {
        delete server;
        delete no_accessibility;
        delete no_bus;
        delete profile;
        server = nullptr;
        no_bus = nullptr;
        profile = nullptr;
    }

    void SetUp() override {
        if (!server->ok()) GTEST_SKIP() << "Xvfb could not be started";
        auto config = test_app_config();
        config.allow_display = true;
        config.windows.clear();  // no page views: the dialogs alone
        config.bridge_port = qm::testsupport::refused_port();  // kept as the pages' port: no earlier origin to clear
        app = std::make_unique<RunningApp>(config, [&](Builder& b) { b.plugin(std::make_unique<DialogPlugin>()); });
        plugin = app->handle().plugin<DialogPlugin>();
        ASSERT_TRUE(plugin);
    }

    // The file dialog on screen now, if any.
    GtkFileChooser* chooser_on_screen() {
        GtkFileChooser* found = nullptr;
        app->on_main([&] {
            for (GtkWidget* open : on_screen(GTK_TYPE_FILE_CHOOSER)) found = GTK_FILE_CHOOSER(open);
        });
        return found;
    }
    // The file dialog on screen, once it is there.
    GtkFileChooser* shown_chooser() {
        GtkFileChooser* found = nullptr;
        qm::testsupport::eventually([&] { return (found = chooser_on_screen()) != nullptr; });
        return found;
    }
    void respond(GtkFileChooser* chooser, int response) {
        app->on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), response); });
    }
    std::string title_of(GtkFileChooser* chooser) {
        std::string title;
        app->on_main([&] { title = gtk_window_get_title(GTK_WINDOW(chooser)); });
        return title;
    }

    // The answer of one dialog, kept until the test reads it.
    struct Answer {
        std::promise<std::optional<fs::path>> promise;
        std::future<std::optional<fs::path>> future = promise.get_future();
        FileAnswer callback() {
            return [this](std::optional<fs::path> chosen) { promise.set_value(std::move(chosen)); };
        }
        std::optional<std::optional<fs::path>> get() {
            if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
            return future.get();
        }
    };

    inline static qm::testsupport::PrivateProfile* profile = nullptr;
    inline static ScopedEnv* no_bus = nullptr;
    inline static ScopedEnv* no_accessibility = nullptr;
    inline static qm::testsupport::XvfbDisplay* server = nullptr;
    std::unique_ptr<RunningApp> app;
    DialogPlugin* plugin = nullptr;
};

TEST_F(DisplayDialogs, TheOpenDialogOffersThePagesFiltersAndEscapeLikeCancelAnswersNothing) {
    FileDialogOptions options;
    options.filters = {{"图片", {"jpg", "jpeg", "png", "webp"}}, {"坏的", {"p*g"}}};
    options.parent = "main";
    Answer answer;
    plugin->open_file(options, answer.callback());
    GtkFileChooser* chooser = shown_chooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(title_of(chooser), "选择文件");

    std::vector<std::string> names;
    std::vector<std::pair<std::string, bool>> accepted;
    app->on_main([&] {
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = filters; f; f = f->next) {
            auto* filter = GTK_FILE_FILTER(f->data);
            names.emplace_back(gtk_file_filter_get_name(filter));
            for (const char* file : {"FACE.PNG", "face.webp", "face.gif", "notes.txt"}) {
                GtkFileFilterInfo info{};
                info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
                info.display_name = file;
                accepted.emplace_back(file, gtk_file_filter_filter(filter, &info));
            }
        }
        g_slist_free(filters);
    });
    // The filter that holds no usable extension is left out rather than shown as one that lists everything.
    EXPECT_THAT(names, ::testing::ElementsAre("图片 (*.jpg, *.jpeg, *.png, *.webp)"));
    EXPECT_THAT(accepted, ::testing::ElementsAre(std::pair<std::string, bool>{"FACE.PNG", true},
                                                 std::pair<std::string, bool>{"face.webp", true},
                                                 std::pair<std::string, bool>{"face.gif", false},
                                                 std::pair<std::string, bool>{"notes.txt", false}));

    respond(chooser, GTK_RESPONSE_DELETE_EVENT);  // what Escape and the window's close button send
    auto chosen = answer.get();
    ASSERT_TRUE(chosen) << "the dialog never answered";
    EXPECT_EQ(*chosen, std::nullopt);
    EXPECT_EQ(chooser_on_screen(), nullptr) << "the dialog is still on screen";
}

TEST_F(DisplayDialogs, TheSaveDialogProposesThePagesNameAndAnswersWhereItWasPointed) {
    const fs::path home = fs::path(std::getenv("HOME"));
    const fs::path exports = profile->path() / "exports";
    fs::create_directories(exports);
    struct Case {
        std::string proposed;
        fs::path folder;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"quillmate-2026-12-17T01-02-03.log", home, "quillmate-2026-12-17T01-02-03.log"},
        {(exports / "诊所日志.log").string(), exports, "诊所日志.log"},
        // A folder that is not there, or one named relative to nowhere, is not where the dialog starts.
        {(profile->path() / "missing" / "errors.log").string(), home, "errors.log"},
        {"../../etc/errors.log", home, "errors.log"},
    };
    for (const auto& c : cases) {
        FileDialogOptions options;
        options.default_path = fs::path(c.proposed);
        options.parent = "main";
        Answer answer;
        plugin->save_file(options, answer.callback());
        GtkFileChooser* chooser = shown_chooser();
        ASSERT_TRUE(chooser) << c.proposed;
        EXPECT_EQ(title_of(chooser), "保存文件");
        std::string name, folder;
        app->on_main([&] {
            gchar* n = gtk_file_chooser_get_current_name(chooser);
            gchar* f = gtk_file_chooser_get_current_folder(chooser);
            name = n ? n : "";
            folder = f ? f : "";
            g_free(n);
            g_free(f);
        });
        EXPECT_EQ(name, c.name) << c.proposed;
        EXPECT_EQ(fs::path(folder), c.folder) << c.proposed;
        respond(chooser, GTK_RESPONSE_ACCEPT);
        auto chosen = answer.get();
        ASSERT_TRUE(chosen) << c.proposed;
        EXPECT_EQ(*chosen, std::optional<fs::path>(c.folder / c.name)) << c.proposed;
    }
}

// A file that is there, proposed in the save dialog and taken by the user: GTK asks before replacing it.
class DisplayDialogsAskingToReplace : public DisplayDialogs {
protected:
    void SetUp() override {
        DisplayDialogs::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        existing = profile->path() / "exports" / "clinic-errors.log";
        fs::create_directories(existing.parent_path());
        std::ofstream(existing) << "yesterday's log\n";
        hand = std::make_unique<Hand>(*app);
        FileDialogOptions options;
        options.default_path = existing;
        options.parent = "main";
        plugin->save_file(options, saved.callback());
        GtkFileChooser* chooser = shown_chooser();
        ASSERT_TRUE(chooser);
        // The user's Enter on the proposed name: the dialog's accept, in the callback of the key.
        hand->start([chooser] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
        ASSERT_THAT(hand->question(), HasSubstr("clinic-errors.log"));
    }
    fs::path existing;
    Answer saved;
    std::unique_ptr<Hand> hand;
};

// Whether GTK has a window of that title, shown or not (main thread only).
bool has_window_titled(const std::string& title) {
    bool found = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
        found = found || (t && title == t);
    }
    g_list_free(windows);
    return found;
}

TEST_F(DisplayDialogsAskingToReplace, WhileGtkAsksThePagesCallsRunAndTheWindowsChangesWait) {
    // A page's call queued for the main thread, answered nowhere.
    auto gate = app->handle().state()->page_call_gate;
    auto page_call = [&](const std::string& label, std::function<void()> job) {
        gate->arrive(gate->open_page(label, {}), "", {}).admit({.urgent = false, .main_thread = true}, std::move(job));
        return true;
    };
    // Another job of the main thread, queued first: it waits until GTK's loop has returned.
    auto job_ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(app->handle().run_on_main_thread([job_ran] { *job_ran = true; }));

    // The pages' calls run meanwhile (every window's calls wait for them), and another page's dialog opens.
    auto called = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(page_call("capsule", [called] { called->set_value(); }));
    EXPECT_EQ(called->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the pages' calls wait until GTK's question is answered";
    Answer opened;
    ASSERT_TRUE(page_call("capsule", [&] {
        FileDialogOptions other;
        other.parent = "capsule";
        plugin->open_file(other, opened.callback());
    }));
    EXPECT_EQ(hand->file_dialogs(2), 2) << "the next dialog waits until GTK's question is answered";
    EXPECT_FALSE(*job_ran) << "a job that is no page's call ran inside GTK's loop";

    // A window a page's call makes gets no view inside the loop; one more call looks, after the turn that made it.
    WindowConfig second;
    second.label = "second";
    second.title = "第二个窗口";
    auto made = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(page_call("main", [&, made] {
        EXPECT_TRUE(app->handle().create_window(second).has_value());
        made->set_value();
    }));
    ASSERT_EQ(made->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto looked = std::make_shared<std::promise<bool>>();
    ASSERT_TRUE(page_call("main", [looked] { looked->set_value(has_window_titled("第二个窗口")); }));
    auto seen = looked->get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(seen.get()) << "a window's view was made inside GTK's loop";
    // It goes again before the loop returns: no view is ever made for it.
    auto destroyed = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(page_call("main", [&, destroyed] {
        if (auto w = app->handle().get_window("second")) (void)w->destroy();
        destroyed->set_value();
    }));
    ASSERT_EQ(destroyed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(*job_ran);

    // Replace: the save dialog answers the file; the other one, closed, answers nothing.
    ASSERT_TRUE(hand->answer(GTK_RESPONSE_ACCEPT));
    auto chosen = saved.get();
    ASSERT_TRUE(chosen) << "the save dialog never answered";
    EXPECT_EQ(*chosen, std::optional<fs::path>(existing));
    EXPECT_TRUE(qm::testsupport::eventually([&] { return job_ran->load(); }))
        << "the waiting job never ran once GTK's loop had returned";
    ASSERT_TRUE(hand->run([] {
        for (GtkWidget* open : on_screen(GTK_TYPE_FILE_CHOOSER))
            gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_DELETE_EVENT);
    }));
    auto none = opened.get();
    ASSERT_TRUE(none) << "the other dialog never answered";
    EXPECT_EQ(*none, std::nullopt);
    bool view = true;
    app->on_main([&] { view = has_window_titled("第二个窗口"); });
    EXPECT_FALSE(view) << "a view was made for a window that had gone";
}

TEST_F(DisplayDialogsAskingToReplace, TheProgramEndsWhileGtkAsksAndTheDialogAnswersNothing) {
    app->handle().exit(0);
    auto chosen = saved.get();
    ASSERT_TRUE(chosen) << "the program did not end while GTK asked before replacing the file";
    EXPECT_EQ(*chosen, std::nullopt);
    EXPECT_TRUE(app->wait());
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "yesterday's log\n");
}

TEST_F(DisplayDialogs, ADialogStillOpenWhenTheProgramEndsAnswersNothing) {
    Answer answer;
    plugin->open_file(FileDialogOptions{}, answer.callback());
    ASSERT_TRUE(shown_chooser());
    app->handle().exit(0);
    ASSERT_TRUE(app->wait());
    auto chosen = answer.get();
    ASSERT_TRUE(chosen) << "the caller was never answered";
    EXPECT_EQ(*chosen, std::nullopt);
}

}  // namespace
