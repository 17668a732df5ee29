// The command table: name matching, argument decoding and errors, sync and async running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "framework/runtime.hpp"
#include "support/eventually.hpp"
#include "support/meeting.hpp"

using namespace qm::commands;
using namespace qm::framework;

namespace {

struct Coordinator {};

struct Outcome {
    bool ok = false;
    std::string text;
};

// Hands a call to the table as the bridge does; the answer comes through the future.
std::future<Outcome> dispatch_later(const CommandTable& table, const AppHandle& app, const std::string& name,
                                    nlohmann::json args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    EXPECT_TRUE(table.dispatch(Invoke{name, std::move(args), "main", app.state(),
                                      Responder([promise](bool ok, std::string t) { promise->set_value({ok, t}); })}));
    return future;
}

// A shared object with a lock that the in-turn commands below queue for.
struct Engine {
    qm::FifoLock lock;
    std::mutex mutex;
    std::vector<int> order;
};

// Calls the table directly, the way the bridge does, and returns the answer (if any arrives in time).
struct Caller {
    CommandTable table;
    AppHandle app = Builder(AppConfig{}).handle();

    std::pair<bool, std::optional<Outcome>> call(const std::string& name, nlohmann::json args,
                                                 std::string label = "main") {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        Invoke invoke{name, std::move(args), std::move(label), app.state(),
                      Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); })};
        bool handled = table.dispatch(std::move(invoke));
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {handled, std::nullopt};
        return {handled, future.get()};
    }
};

TEST(Dispatcher, NamesMatchWholeAndExactly) {
    Caller c;
    c.table.add_sync("show_main_window_command", [](Call&) { return reply_null(); });
    auto [handled, outcome] = c.call("show_main_window_command", nlohmann::json::object());
    EXPECT_TRUE(handled);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->text, "null");
    for (const char* near : {"Show_main_window_command", "show_main_window_command ", "show-main-window-command",
                             "show_main_window_comman", "qa_submit_text", ""}) {
        EXPECT_FALSE(c.table.dispatch(Invoke{near, nlohmann::json::object(), "main", c.app.state(), Responder()}))
            << near;
    }
    EXPECT_EQ(command_not_found_text("qa_submit_text"), "Command qa_submit_text not found");
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    Caller c;
    c.table.add_sync("add_vocab", [](Call& call) -> Reply {
        auto phrase = call.arg<std::string>("phrase");
        if (!phrase) return reject(phrase.error());
        auto note = call.optional_arg<std::string>("note");
        if (!note) return reject(note.error());
        return reply_json(nlohmann::json{{"phrase", *phrase}, {"note", note->value_or("<none>")}});
    });
    struct Case {
        nlohmann::json args;
        bool ok;
        std::string text;
    };
    std::vector<Case> cases = {
        {{{"phrase", "青禾"}}, true, R"({"note":"<none>","phrase":"青禾"})"},
        {{{"phrase", ""}, {"note", nullptr}}, true, R"({"note":"<none>","phrase":""})"},
        {{{"phrase", "x"}, {"note", "n"}, {"extra", 1}}, true, R"({"note":"n","phrase":"x"})"},
        {nlohmann::json::object(), false,
         "invalid args `phrase` for command `add_vocab`: command add_vocab missing required key phrase"},
        {{{"phrase", 5}}, false,
         "invalid args `phrase` for command `add_vocab`: invalid type: integer `5`, expected a string"},
        {{{"phrase", "x"}, {"note", true}}, false,
         "invalid args `note` for command `add_vocab`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& k : cases) {
        auto [handled, outcome] = c.call("add_vocab", k.args);
        ASSERT_TRUE(handled);
        ASSERT_TRUE(outcome) << k.args.dump();
        EXPECT_EQ(outcome->ok, k.ok) << k.args.dump();
        EXPECT_EQ(outcome->text, k.text) << k.args.dump();
    }
}

TEST(Dispatcher, SeveralArgumentsAtOnceFailOnTheFirstBadOneInOrder) {
    Caller c;
    c.table.add_sync("medical_case_move", [](Call& call) -> Reply {
        auto args = call.args<std::string, std::int32_t, std::optional<bool>, std::vector<std::string>>(
            "id", "direction", "enabled", "paths");
        if (!args) return reject(args.error());
        auto& [id, direction, enabled, paths] = *args;
        return reply_json(nlohmann::json{{"id", id},
                                         {"direction", direction},
                                         {"enabled", enabled ? nlohmann::json(*enabled) : nlohmann::json()},
                                         {"paths", paths}});
    });
    struct Case {
        nlohmann::json args;
        bool ok;
        std::string text;
    };
    const nlohmann::json paths = nlohmann::json::array({"/a.txt"});
    std::vector<Case> cases = {
        {{{"id", "c1"}, {"direction", -1}, {"paths", paths}}, true,
         R"({"direction":-1,"enabled":null,"id":"c1","paths":["/a.txt"]})"},
        {{{"id", "c1"}, {"direction", 1}, {"enabled", true}, {"paths", nlohmann::json::array()}}, true,
         R"({"direction":1,"enabled":true,"id":"c1","paths":[]})"},
        // Every argument wrong: the first one in the order given is named.
        {nlohmann::json::object(), false,
         "invalid args `id` for command `medical_case_move`: command medical_case_move missing required key id"},
        {{{"direction", "up"}, {"enabled", 1}}, false,
         "invalid args `id` for command `medical_case_move`: command medical_case_move missing required key id"},
        {{{"id", "c1"}, {"direction", "up"}, {"enabled", 1}}, false,
         "invalid args `direction` for command `medical_case_move`: invalid type: string \"up\", expected i32"},
        {{{"id", "c1"}, {"direction", 3000000000LL}}, false,
         "invalid args `direction` for command `medical_case_move`: invalid value: integer `3000000000`, expected i32"},
        {{{"id", "c1"}, {"direction", 0}, {"enabled", 1}}, false,
         "invalid args `enabled` for command `medical_case_move`: invalid type: integer `1`, expected a boolean"},
        {{{"id", "c1"}, {"direction", 0}, {"enabled", nullptr}}, false,
         "invalid args `paths` for command `medical_case_move`: command medical_case_move missing required key paths"},
        {{{"id", "c1"}, {"direction", 0}, {"paths", nlohmann::json::array({"a", 2})}}, false,
         "invalid args `paths` for command `medical_case_move`: invalid type: integer `2`, expected a string"},
    };
    for (const auto& k : cases) {
        auto [handled, outcome] = c.call("medical_case_move", k.args);
        ASSERT_TRUE(handled);
        ASSERT_TRUE(outcome) << k.args.dump();
        EXPECT_EQ(outcome->ok, k.ok) << k.args.dump();
        EXPECT_EQ(outcome->text, k.text) << k.args.dump();
    }
    // Arguments that are not an object count as absent.
    auto [handled, outcome] = c.call("medical_case_move", nlohmann::json::array({"c1"}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text,
              "invalid args `id` for command `medical_case_move`: command medical_case_move missing required key id");
}

// A decoder of the owning subsystem: "light" or "raw".
std::expected<int, std::string> decode_mode(const nlohmann::json& v) {
    if (v == "light") return 1;
    if (v == "raw") return 0;
    return std::unexpected("unknown variant `" + v.dump() + "`, expected one of `raw`, `light`");
}

TEST(Dispatcher, SeveralArgumentsWithASubsystemDecoder) {
    Caller c;
    c.table.add_sync("set_mode_enabled", [](Call& call) -> Reply {
        auto args = call.args<Decoded<&decode_mode>, bool>("mode", "enabled");
        if (!args) return reject(args.error());
        auto& [mode, enabled] = *args;
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(mode)>, int>);
        return reply_json(nlohmann::json{{"mode", mode}, {"enabled", enabled}});
    });
    auto answer = [&](nlohmann::json args) {
        auto [handled, outcome] = c.call("set_mode_enabled", std::move(args));
        return outcome.value_or(Outcome{false, "<none>"});
    };
    EXPECT_EQ(answer({{"mode", "light"}, {"enabled", true}}).text, R"({"enabled":true,"mode":1})");
    EXPECT_EQ(
        answer({{"mode", "bold"}, {"enabled", "yes"}}).text,
        "invalid args `mode` for command `set_mode_enabled`: unknown variant `\"bold\"`, expected one of `raw`, `light`");
    EXPECT_EQ(answer({{"enabled", true}}).text,
              "invalid args `mode` for command `set_mode_enabled`: command set_mode_enabled missing required key mode");
    EXPECT_EQ(
        answer({{"mode", "raw"}}).text,
        "invalid args `enabled` for command `set_mode_enabled`: command set_mode_enabled missing required key enabled");
}

// A check of the owning subsystem: its refusal is the whole answer, with no argument prefix.
std::expected<std::string, std::string> known_model(std::string id) {
    if (id != "qwen-small") return std::unexpected("unknown model id: " + id);
    return id;
}
std::expected<bool, std::string> is_mirror(std::optional<std::string> mirror) {
    return mirror && *mirror == "hf-mirror";
}

TEST(Dispatcher, CheckedAndOptionalDecodedArgumentsKeepTheirOwnTexts) {
    Caller c;
    c.table.add_sync("local_asr_download_model", [](Call& call) -> Reply {
        auto args = call.args<Checked<std::string, &known_model>, Checked<std::optional<std::string>, &is_mirror>,
                              std::optional<Decoded<&decode_mode>>>("modelId", "mirror", "mode");
        if (!args) return reject(args.error());
        auto& [id, mirror, mode] = *args;
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(mirror)>, bool>);
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(mode)>, std::optional<int>>);
        return reply_json(
            nlohmann::json{{"id", id}, {"mirror", mirror}, {"mode", mode ? nlohmann::json(*mode) : nlohmann::json()}});
    });
    struct Case {
        nlohmann::json args;
        bool ok;
        std::string text;
    };
    const std::string command = "local_asr_download_model";
    std::vector<Case> cases = {
        {{{"modelId", "qwen-small"}}, true, R"({"id":"qwen-small","mirror":false,"mode":null})"},
        {{{"modelId", "qwen-small"}, {"mirror", "hf-mirror"}, {"mode", "light"}},
         true,
         R"({"id":"qwen-small","mirror":true,"mode":1})"},
        {{{"modelId", "qwen-small"}, {"mirror", nullptr}, {"mode", nullptr}},
         true,
         R"({"id":"qwen-small","mirror":false,"mode":null})"},
        {{{"modelId", "qwen-small"}, {"mirror", "huggingface"}},
         true,
         R"({"id":"qwen-small","mirror":false,"mode":null})"},
        // The check's refusal stands as it is; a value of the wrong form still gets the argument prefix.
        {{{"modelId", "qwen-huge"}, {"mirror", 3}}, false, "unknown model id: qwen-huge"},
        {{{"modelId", 5}},
         false,
         "invalid args `modelId` for command `local_asr_download_model`: invalid type: integer `5`, expected a string"},
        {nlohmann::json::object(), false,
         "invalid args `modelId` for command `local_asr_download_model`: command local_asr_download_model missing "
         "required key modelId"},
        {{{"modelId", "qwen-small"}, {"mirror", 3}},
         false,
         "invalid args `mirror` for command `local_asr_download_model`: invalid type: integer `3`, expected a string"},
        {{{"modelId", "qwen-small"}, {"mode", "bold"}},
         false,
         "invalid args `mode` for command `local_asr_download_model`: unknown variant `\"bold\"`, expected one of "
         "`raw`, `light`"},
    };
    for (const auto& k : cases) {
        auto [handled, outcome] = c.call(command, k.args);
        ASSERT_TRUE(outcome) << k.args.dump();
        EXPECT_EQ(outcome->ok, k.ok) << k.args.dump();
        EXPECT_EQ(outcome->text, k.text) << k.args.dump();
    }
}

TEST(Dispatcher, NumberDecodersRefuseOutOfRangeAndWrongKinds) {
    nlohmann::json big = 5000000000ULL;
    EXPECT_FALSE(ArgDecoder<uint32_t>::decode(big));
    EXPECT_EQ(ArgDecoder<uint32_t>::decode(nlohmann::json(-1)).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(ArgDecoder<uint64_t>::decode(big).value(), 5000000000ULL);
    EXPECT_EQ(ArgDecoder<bool>::decode(nlohmann::json("true")).error(),
              "invalid type: string \"true\", expected a boolean");
    EXPECT_EQ(ArgDecoder<double>::decode(nlohmann::json(3)).value(), 3.0);
    EXPECT_EQ(ArgDecoder<std::vector<std::string>>::decode(nlohmann::json::array({"a", 1})).error(),
              "invalid type: integer `1`, expected a string");
}

TEST(Dispatcher, MissingStateIsRefusedBeforeTheBodyRuns) {
    Caller c;
    bool ran = false;
    c.table.add_sync("list_vocab", [&](Call& call) -> Reply {
        auto coord = call.state<Coordinator>("coord");
        if (!coord) return reject(coord.error());
        ran = true;
        return reply_text("[]");
    });
    auto [handled, outcome] = c.call("list_vocab", nlohmann::json::object());
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(
        outcome->text,
        "state not managed for field `coord` on command `list_vocab`. Register it with `framework::Builder::manage` "
        "when the application is assembled");
    EXPECT_FALSE(ran);
    c.app.manage(std::make_shared<Coordinator>());
    auto second = c.call("list_vocab", nlohmann::json::object());
    ASSERT_TRUE(second.second);
    EXPECT_TRUE(second.second->ok);
    EXPECT_EQ(second.second->text, "[]");
}

TEST(Dispatcher, SharedStateAmongSeveralArgumentsComesInItsPlace) {
    Caller c;
    c.table.add_sync("remove_vocab", [](Call& call) -> Reply {
        auto args = call.args<State<Coordinator>, std::string>("coord", "id");
        if (!args) return reject(args.error());
        auto& [coord, id] = *args;
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(coord)>, std::shared_ptr<Coordinator>>);
        return reply_json(nlohmann::json(id));
    });
    const std::string missing_state =
        "state not managed for field `coord` on command `remove_vocab`. Register it with `framework::Builder::manage` "
        "when the application is assembled";
    // Without the state its error comes first, whatever the arguments.
    EXPECT_EQ(c.call("remove_vocab", nlohmann::json::object()).second.value().text, missing_state);
    EXPECT_EQ(c.call("remove_vocab", {{"id", "v1"}}).second.value().text, missing_state);
    c.app.manage(std::make_shared<Coordinator>());
    EXPECT_EQ(c.call("remove_vocab", {{"id", 7}}).second.value().text,
              "invalid args `id` for command `remove_vocab`: invalid type: integer `7`, expected a string");
    auto done = c.call("remove_vocab", {{"id", "v1"}}).second.value();
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.text, R"("v1")");
}

// A typed body: the table reads the arguments in the order of the keys; the first error is the answer and the body
// does not run.
TEST(Dispatcher, TypedBodyGetsTheValuesInKeyOrderOrTheFirstErrorAlone) {
    Caller c;
    int runs = 0;
    c.table.add_sync(
        "set_style_enabled",
        with_args<State<Coordinator>, Decoded<&decode_mode>, bool, std::optional<Checked<std::string, &known_model>>>(
            {"coord", "mode", "enabled", "modelId"},
            [&runs](Call& call, std::shared_ptr<Coordinator>& coord, int mode, bool enabled,
                    std::optional<std::string>& model) -> Reply {
                ++runs;
                return reply_json(nlohmann::json{{"window", call.window_label()},
                                                 {"coord", coord != nullptr},
                                                 {"mode", mode},
                                                 {"enabled", enabled},
                                                 {"model", model ? nlohmann::json(*model) : nlohmann::json()}});
            }));
    struct Case {
        bool managed;
        nlohmann::json args;
        bool ok;
        std::string text;
    };
    std::vector<Case> cases = {
        // Without the state its error comes first, whatever the arguments.
        {false, nlohmann::json::object(), false,
         "state not managed for field `coord` on command `set_style_enabled`. Register it with "
         "`framework::Builder::manage` when the application is assembled"},
        {false, {{"mode", "light"}, {"enabled", true}}, false,
         "state not managed for field `coord` on command `set_style_enabled`. Register it with "
         "`framework::Builder::manage` when the application is assembled"},
        // Every argument wrong: the first key's error.
        {true, {{"mode", "bold"}, {"enabled", "yes"}, {"modelId", "qwen-huge"}}, false,
         "invalid args `mode` for command `set_style_enabled`: unknown variant `\"bold\"`, expected one of `raw`, "
         "`light`"},
        {true, {{"enabled", 1}}, false,
         "invalid args `mode` for command `set_style_enabled`: command set_style_enabled missing required key mode"},
        {true, {{"mode", "raw"}, {"enabled", 1}, {"modelId", 5}}, false,
         "invalid args `enabled` for command `set_style_enabled`: invalid type: integer `1`, expected a boolean"},
        {true, {{"mode", "raw"}, {"modelId", "qwen-huge"}}, false,
         "invalid args `enabled` for command `set_style_enabled`: command set_style_enabled missing required key "
         "enabled"},
        // The last one: the check's own text, or the prefixed type error.
        {true, {{"mode", "raw"}, {"enabled", false}, {"modelId", "qwen-huge"}}, false, "unknown model id: qwen-huge"},
        {true, {{"mode", "raw"}, {"enabled", false}, {"modelId", 5}}, false,
         "invalid args `modelId` for command `set_style_enabled`: invalid type: integer `5`, expected a string"},
        {true, {{"mode", "light"}, {"enabled", true}}, true,
         R"({"coord":true,"enabled":true,"mode":1,"model":null,"window":"capsule"})"},
        {true, {{"mode", "raw"}, {"enabled", false}, {"modelId", "qwen-small"}}, true,
         R"({"coord":true,"enabled":false,"mode":0,"model":"qwen-small","window":"capsule"})"},
    };
    for (const auto& k : cases) {
        if (k.managed && !c.app.try_state<Coordinator>()) c.app.manage(std::make_shared<Coordinator>());
        const int runs_before = runs;
        auto [handled, outcome] = c.call("set_style_enabled", k.args, "capsule");
        ASSERT_TRUE(handled);
        ASSERT_TRUE(outcome) << k.args.dump();
        EXPECT_EQ(outcome->ok, k.ok) << k.args.dump();
        EXPECT_EQ(outcome->text, k.text) << k.args.dump();
        EXPECT_EQ(runs - runs_before, k.ok ? 1 : 0) << k.args.dump();
    }
}

// Exactly one key for each argument type, checked when compiling.
static_assert(std::is_constructible_v<ArgKeys<2>, const char (&)[3], std::string>);
static_assert(!std::is_constructible_v<ArgKeys<2>, const char (&)[3]>);
static_assert(!std::is_constructible_v<ArgKeys<1>, const char (&)[3], const char (&)[3]>);
static_assert(!std::is_constructible_v<ArgKeys<1>, int>);

TEST(Dispatcher, TypedAsyncBodyKeepsItsKeysAndGetsFreshValuesItMayMove) {
    Caller c;
    {
        // Keys made at run time are gone before the first call.
        std::string phrase_key = "phrase";
        std::string tags_key = "tags";
        c.table.add_async("add_vocab", with_args<std::string, std::vector<std::string>>({phrase_key, tags_key},
            [](Call&, std::string& phrase, std::vector<std::string>& tags) -> Reply {
                std::string taken = std::move(phrase);
                tags.push_back(taken);
                return reply_json(nlohmann::json{{"phrase", taken}, {"tags", std::move(tags)}});
            }));
    }
    auto answer = [&](nlohmann::json args) {
        return c.call("add_vocab", std::move(args)).second.value_or(Outcome{false, "<none>"});
    };
    auto first = answer({{"phrase", "青禾"}, {"tags", {"a"}}});
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text, R"({"phrase":"青禾","tags":["a","青禾"]})");
    // Nothing of the first call's values is left over for the second.
    auto second = answer({{"phrase", "quill"}, {"tags", nlohmann::json::array()}});
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.text, R"({"phrase":"quill","tags":["quill"]})");
    auto bad = answer({{"phrase", "x"}, {"tags", "a"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "invalid args `tags` for command `add_vocab`: invalid type: string \"a\", expected a sequence");
}

TEST(Dispatcher, SyncRunsOnTheCallerAsyncOnTheRuntimeAndAnswersLater) {
    Caller c;
    std::thread::id sync_thread, async_thread;
    std::promise<void> release;
    auto released = release.get_future().share();
    c.table.add_sync("sync_cmd", [&](Call&) {
        sync_thread = std::this_thread::get_id();
        return reply_null();
    });
    c.table.add_async("async_cmd", [&, released](Call& call) -> Reply {
        async_thread = std::this_thread::get_id();
        released.wait();
        return reply_json(nlohmann::json{{"label", call.window_label()}});
    });
    c.call("sync_cmd", {});
    EXPECT_EQ(sync_thread, std::this_thread::get_id());

    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    ASSERT_TRUE(
        c.table.dispatch(Invoke{"async_cmd", {}, "capsule", c.app.state(), Responder([promise](bool ok, std::string t) {
                                    promise->set_value({ok, t});
                                })}));
    // The handler has returned while the body still waits (for the release below: it cannot have answered).
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto outcome = future.get();
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, R"({"label":"capsule"})");
    EXPECT_NE(async_thread, std::this_thread::get_id());
}

TEST(Dispatcher, AThrowingBodyRejectsAndRawCommandsMayNeverAnswer) {
    Caller c;
    c.table.add_sync("boom", [](Call&) -> Reply { throw std::runtime_error("kaput"); });
    c.table.add_raw("restart_app", [](Call) {});
    auto [h1, o1] = c.call("boom", {});
    ASSERT_TRUE(o1);
    EXPECT_FALSE(o1->ok);
    EXPECT_EQ(o1->text, "kaput");
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    Responder responder([promise](bool ok, std::string t) { promise->set_value({ok, t}); });
    EXPECT_TRUE(c.table.dispatch(Invoke{"restart_app", {}, "main", c.app.state(), responder}));
    EXPECT_FALSE(responder.answered());
    EXPECT_THAT(c.table.names(), ::testing::ElementsAre("boom", "restart_app"));
}

// Asynchronous commands called at once all run at once: twelve bodies that each wait for all twelve to have started
// all meet (a fixed pool of a few threads for the commands would leave most of them queued behind the others).
TEST(Dispatcher, AsynchronousCommandsCalledAtOnceAllRun) {
    Caller c;
    constexpr int kCalls = 12;
    qm::testsupport::Meeting meeting(kCalls);
    c.table.add_async("wait_for_everyone", [&](Call&) -> Reply {
        return meeting.arrive_and_wait(std::chrono::seconds(60)) ? reply_null() : reject("not everyone came");
    });
    std::vector<std::future<Outcome>> answers;
    for (int i = 0; i < kCalls; ++i) answers.push_back(dispatch_later(c.table, c.app, "wait_for_everyone"));
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(std::chrono::seconds(90)), std::future_status::ready);
        const Outcome o = a.get();
        EXPECT_TRUE(o.ok) << o.text;
    }
}

// Commands in turn queue for their object's lock in the order they arrive, holding no thread while they wait; each
// body runs with the lock held and the lock is free again after the last answer. A missing object is answered at
// once with the missing-state error.
TEST(Dispatcher, CommandsInTurnQueueForTheLockWithoutAThreadAndRunInArrivalOrder) {
    Caller c;
    auto engine = std::make_shared<Engine>();
    const TurnOf turn = turn_of_state<Engine>(&Engine::lock);
    c.table.add_async_in_turn("engine_step", turn, with_args<State<Engine>, int>({"engine", "step"},
        [](Call&, const std::shared_ptr<Engine>& e, int step) -> Reply {
            if (!e->lock.locked()) return reject("ran without the lock");
            std::lock_guard lock(e->mutex);
            e->order.push_back(step);
            return reply_json(nlohmann::json(step));
        }));
    auto [handled, missing] = c.call("engine_step", {{"step", 0}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->text, missing_state_text("engine_step", "engine"));

    c.app.manage(engine);
    engine->lock.lock();  // a long operation holds the lock
    AsyncRuntime& runtime = async_runtime();
    const std::size_t running = runtime.command_tasks_running();
    std::vector<std::future<Outcome>> answers;
    for (int step = 1; step <= 8; ++step)
        answers.push_back(dispatch_later(c.table, c.app, "engine_step", {{"step", step}}));
    ASSERT_TRUE(qm::testsupport::eventually([&] { return engine->lock.waiting() == 8; }));
    EXPECT_LE(runtime.command_tasks_running(), running);
    for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    engine->lock.unlock();
    for (int step = 1; step <= 8; ++step) {
        auto& a = answers[static_cast<std::size_t>(step - 1)];
        ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Outcome o = a.get();
        EXPECT_TRUE(o.ok) << o.text;
        EXPECT_EQ(o.text, std::to_string(step));
    }
    EXPECT_EQ(engine->order, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(qm::testsupport::eventually([&] { return !engine->lock.locked(); }));
}

}  // namespace
