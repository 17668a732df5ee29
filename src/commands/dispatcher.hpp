#pragma once
// The command dispatcher of the pages: a table of named commands that the bridge calls through one invoke
// handler. Each subsystem adds its commands to the table at start-up:
//
//   qm::commands::CommandTable table;
//   table.add_sync("hide_capsule_window", [](Call& call) -> Reply { ...; return reply_null(); });
//   table.add_sync("medical_todo_toggle", with_args<std::string, bool>({"id", "completed"},  // one key per type
//       [](Call& call, const std::string& id, bool completed) -> Reply { ... }));
//   table.add_sync("set_vocab_enabled", with_args<State<coord::Coordinator>, std::string, bool>(
//       {"coord", "id", "enabled"},
//       [](Call&, const std::shared_ptr<coord::Coordinator>& c, const std::string& id, bool enabled) -> Reply {
//           ...
//       }));
//   table.add_async("list_provider_models", with_args<std::string>({"kind"},
//       [](Call&, const std::string& kind) -> Reply { ... blocking work is fine here ... }));
//   builder.invoke_handler(table.invoke_handler());
//
// A synchronous command runs on the main thread (a page's call in its window's turn there, and not at all when the page
// has gone by then); an asynchronous one runs on a thread of the shared runtime's command lane (framework/runtime.hpp),
// which gives each task a thread at once, so asynchronous commands called together all run and one that waits (the
// network, a child process) holds up no other; it answers when it is done. The commands a user needs at once run on the
// blocking lane instead (AsyncLane::Blocking), so that however many page commands wait, they never queue behind them;
// those and the hotkeys' commands are urgent (CommandTable::urgent): a page gets them answered however many of its
// other calls wait, up to a few of its urgent ones at once. An asynchronous command that needs a lock held by long operations (a model load) queues for it without a
// thread (add_async_in_turn) and runs once its turn comes. A body made by with_args reads its arguments (and the shared
// objects it names) in the order of the keys, before anything else, on the thread the command runs on; the first one
// that is missing or does not convert is the answer and the body does not run. A name that matches nothing makes the
// bridge reject the call with "Command <name> not found". A body that reads an argument or a shared object only in some
// cases reads it itself with Call::arg, Call::args or Call::state. The commands that work on the Coordinator spell it
// CoordState and CoordPtr (commands/coordinator_state.hpp).
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fifo_lock.hpp"
#include "framework/app.hpp"

namespace qm::commands {

// A command's success value as JSON text, written by the command's own writer.
struct JsonText {
    std::string text;
};
// Success: the JSON text answered to the page. Failure: the text the page's call is rejected with.
using Reply = TextResult<JsonText>;

inline Reply reply_null() { return JsonText{"null"}; }
inline Reply reply_text(std::string json_text) { return JsonText{std::move(json_text)}; }
Reply reply_json(const nlohmann::json& value);
Reply reply_json(const nlohmann::ordered_json& value);
inline Reply reject(std::string error_text) { return std::unexpected(std::move(error_text)); }

// The text of the argument error: "invalid args `<key>` for command `<command>`: <reason>".
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);
// The reason for an absent required key: "command <command> missing required key <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);
// The missing-state error: "state not managed for field `<field>` on command `<command>`. Register it with
// `framework::Builder::manage` when the application is assembled".
std::string missing_state_text(std::string_view command, std::string_view field);

// Reasons of a value of the wrong form, in the JSON reader's words: "invalid type: integer `5`, expected a string".
std::string invalid_type_reason(const nlohmann::json& value, std::string_view expected);

// Decoders of argument values: each returns the value or the reason why it does not convert.
template <class T>
struct ArgDecoder;  // specialised for std::string, bool, int32_t, int64_t, uint32_t, uint64_t, double,
                    // nlohmann::json, std::vector<std::string>

// In with_args and Call::args, an argument read by a decoder of the owning subsystem (a function from the JSON value
// to the value or the reason): with_args<Decoded<&decode_polish_mode>, bool>({"mode", "enabled"}, body).
template <auto Decode>
struct Decoded {
    using value_type = typename std::invoke_result_t<decltype(Decode), const nlohmann::json&>::value_type;
};

// In with_args and Call::args, the shared object of type T registered with the application, as Call::state gives it
// (the key names it in the missing-state error): with_args<State<coord::Coordinator>, std::string>({"coord", "id"},
// body); the body receives a std::shared_ptr<T>.
template <class T>
struct State {};

// In with_args and Call::args, an argument read as T (any of the forms Call::args reads) and then given to `check`, a
// function of the owning subsystem from that value to the value the command works with, or to the whole text the
// call is rejected with (no argument prefix): with_args<Checked<std::string, &known_model_id>>({"modelId"}, body).
template <class T, auto Check>
struct Checked {};

// The value with_args and Call::args give for an argument of the type named.
template <class T>
struct ArgKind {
    using value_type = T;
};
template <class T>
struct ArgKind<std::optional<T>> {
    using value_type = std::optional<typename ArgKind<T>::value_type>;
};
template <auto Decode>
struct ArgKind<Decoded<Decode>> {
    using value_type = typename Decoded<Decode>::value_type;
};
template <class T>
struct ArgKind<State<T>> {
    using value_type = std::shared_ptr<T>;
};
template <class T, auto Check>
struct ArgKind<Checked<T, Check>> {
    using value_type =
        typename std::invoke_result_t<decltype(Check), typename ArgKind<T>::value_type&&>::value_type;
};
template <class T>
using ArgValue = typename ArgKind<T>::value_type;

// The key of one argument in Call::args: one string per type.
template <class T>
using ArgKey = std::conditional_t<true, std::string_view, T>;

// One command call as a command body sees it.
class Call {
public:
    Call(framework::Invoke invoke);

    const std::string& command() const { return invoke_.command; }
    // The window that called: its label comes from the page's token, never from the arguments.
    const std::string& window_label() const { return invoke_.window_label; }
    const nlohmann::json& args() const { return invoke_.args; }
    // When the dispatcher received the call (before any wait for a turn).
    std::chrono::steady_clock::time_point received() const { return received_; }
    framework::AppHandle app() const { return framework::AppHandle(invoke_.app); }
    const framework::Responder& responder() const { return invoke_.responder; }

    // The required argument `key` (camelCase) converted to T, or the argument error text.
    template <class T>
    TextResult<T> arg(std::string_view key) const {
        auto it = invoke_.args.is_object() ? invoke_.args.find(std::string(key)) : invoke_.args.end();
        if (it == invoke_.args.end())
            return std::unexpected(argument_error_text(command(), key, missing_key_reason(command(), key)));
        auto value = ArgDecoder<T>::decode(*it);
        if (!value) return std::unexpected(argument_error_text(command(), key, value.error()));
        return std::move(*value);
    }
    // An optional argument: absent or null gives none.
    template <class T>
    TextResult<std::optional<T>> optional_arg(std::string_view key) const {
        auto it = invoke_.args.is_object() ? invoke_.args.find(std::string(key)) : invoke_.args.end();
        if (it == invoke_.args.end() || it->is_null()) return std::optional<T>();
        auto value = ArgDecoder<T>::decode(*it);
        if (!value) return std::unexpected(argument_error_text(command(), key, value.error()));
        return std::optional<T>(std::move(*value));
    }
    // Several arguments at once, read in the order given, with the texts `arg`, `optional_arg` and `arg_with` give:
    // the values, or the error text of the first argument that is missing or does not convert. A type
    // std::optional<T> reads an optional argument (absent or null gives none; T may be any of these forms),
    // Decoded<&f> one read by `f`, Checked<T, &f> one read as T and then checked by `f`, State<T> the application's
    // shared object (`state`).
    //   auto args = call.args<std::string, std::optional<std::string>>("phrase", "note");
    template <class... T>
    TextResult<std::tuple<ArgValue<T>...>> args(ArgKey<T>... keys) const {
        return read_args<T...>(std::index_sequence_for<T...>{}, {keys...});
    }
    // An argument read by a decoder of the owning subsystem (returns the value or the reason).
    template <class T, class Decode>
    TextResult<T> arg_with(std::string_view key, Decode decode) const {
        auto it = invoke_.args.is_object() ? invoke_.args.find(std::string(key)) : invoke_.args.end();
        if (it == invoke_.args.end())
            return std::unexpected(argument_error_text(command(), key, missing_key_reason(command(), key)));
        TextResult<T> value = decode(*it);
        if (!value) return std::unexpected(argument_error_text(command(), key, value.error()));
        return value;
    }
    // The shared object of type T registered with the application; `field` names it in the missing-state error.
    template <class T>
    TextResult<std::shared_ptr<T>> state(std::string_view field) const {
        auto object = app().template try_state<T>();
        if (!object) return std::unexpected(missing_state_text(command(), field));
        return object;
    }

private:
    template <class T>
    struct ArgReader {
        static TextResult<T> read(const Call& call, std::string_view key) { return call.arg<T>(key); }
    };
    template <class T>
    struct ArgReader<std::optional<T>> {
        static TextResult<std::optional<ArgValue<T>>> read(const Call& call, std::string_view key) {
            const nlohmann::json& all = call.invoke_.args;
            auto it = all.is_object() ? all.find(std::string(key)) : all.end();
            if (it == all.end() || it->is_null()) return std::optional<ArgValue<T>>();
            auto value = ArgReader<T>::read(call, key);
            if (!value) return std::unexpected(std::move(value.error()));
            return std::optional<ArgValue<T>>(std::move(*value));
        }
    };
    template <class T, auto Check>
    struct ArgReader<Checked<T, Check>> {
        static TextResult<ArgValue<Checked<T, Check>>> read(const Call& call, std::string_view key) {
            auto value = ArgReader<T>::read(call, key);
            if (!value) return std::unexpected(std::move(value.error()));
            return Check(std::move(*value));
        }
    };
    template <auto Decode>
    struct ArgReader<Decoded<Decode>> {
        static TextResult<ArgValue<Decoded<Decode>>> read(const Call& call, std::string_view key) {
            return call.arg_with<ArgValue<Decoded<Decode>>>(key, Decode);
        }
    };
    template <class T>
    struct ArgReader<State<T>> {
        static TextResult<std::shared_ptr<T>> read(const Call& call, std::string_view key) {
            return call.state<T>(key);
        }
    };
    template <class... T, std::size_t... I>
    TextResult<std::tuple<ArgValue<T>...>> read_args(std::index_sequence<I...>,
                                                     std::array<std::string_view, sizeof...(T)> keys) const {
        std::tuple<std::optional<ArgValue<T>>...> values;
        std::optional<std::string> error;
        (
            [&] {
                if (error) return;
                auto value = ArgReader<T>::read(*this, keys[I]);
                if (value)
                    std::get<I>(values).emplace(std::move(*value));
                else
                    error = std::move(value.error());
            }(),
            ...);
        if (error) return std::unexpected(std::move(*error));
        return std::tuple<ArgValue<T>...>(std::move(*std::get<I>(values))...);
    }

    framework::Invoke invoke_;
    std::chrono::steady_clock::time_point received_ = std::chrono::steady_clock::now();
};

using CommandBody = std::function<Reply(Call&)>;

// The keys of with_args: exactly one for each argument type. The keys are kept with the command, so a key made at
// run time may go away after the command is added.
template <std::size_t N>
class ArgKeys {
public:
    template <class... K>
        requires(sizeof...(K) == N && (std::is_convertible_v<const K&, std::string_view> && ...))
    ArgKeys(const K&... keys) : keys_{std::string(std::string_view(keys))...} {}

    const std::array<std::string, N>& keys() const { return keys_; }

private:
    std::array<std::string, N> keys_;
};

// A command body that first reads its arguments as Call::args does, one type and one key each, in the order given:
// when one is missing or does not convert, the call is rejected with that first error text and `body` does not run;
// otherwise `body` gets the Call and then each value, in the order of the keys (as ArgValue<T>&, so it may take them
// by reference or by value, and move from them):
//   with_args<State<coord::Coordinator>, std::string>({"coord", "id"},
//       [](Call& call, const std::shared_ptr<coord::Coordinator>& c, const std::string& id) -> Reply { ... });
template <class... T, class Body>
CommandBody with_args(ArgKeys<sizeof...(T)> keys, Body body) {
    static_assert(std::is_invocable_r_v<Reply, const Body&, Call&, ArgValue<T>&...>,
                  "the body takes the Call and then one value for each argument type, in the order of the keys");
    return [keys = std::move(keys), body = std::move(body)](Call& call) -> Reply {
        auto values = std::apply([&](const auto&... key) { return call.args<T...>(key...); }, keys.keys());
        if (!values) return reject(std::move(values.error()));
        return std::apply([&](ArgValue<T>&... value) -> Reply { return body(call, value...); }, *values);
    };
}

// Where an asynchronous command's body runs: the command lane (the default); the blocking lane, beside the
// program's own work, for the commands a user needs at once (the start and stop of a dictation, the engines'
// status, the device lists), which keep their room however many commands wait on the command lane; or the compute
// lane's few threads for work that needs much memory or processor time and may be asked for many times at once
// (image thumbnails).
enum class AsyncLane { Command, Blocking, Compute };

// The lock an asynchronous command queues for before its body runs, found from the call when it arrives; null when
// there is none to find (the body then runs at once and answers the missing object itself). The pointer keeps the
// lock's owner alive until the call is answered.
using TurnOf = std::function<std::shared_ptr<FifoLock>(const Call&)>;

// The turn of the lock `member` of the application's shared object T.
template <class T>
TurnOf turn_of_state(FifoLock T::*member) {
    return [member](const Call& call) -> std::shared_ptr<FifoLock> {
        std::shared_ptr<T> owner = call.app().template try_state<T>();
        if (!owner) return nullptr;
        FifoLock& lock = (*owner).*member;
        return std::shared_ptr<FifoLock>(std::move(owner), &lock);
    };
}

class CommandTable {
public:
    CommandTable();
    ~CommandTable();

    // The same table, adding its commands as urgent: the dictation's and the hotkeys' commands, which a page gets
    // answered however many of its other calls wait, within a cap of urgent calls of their own (commands on
    // AsyncLane::Blocking are urgent wherever they are added).
    CommandTable urgent() const;

    // Adds a command that runs on the calling (main) thread. A name already in the table is replaced.
    void add_sync(std::string name, CommandBody body);
    // Adds a command that runs as a task on the shared runtime; the handler returns at once.
    void add_async(std::string name, CommandBody body, AsyncLane lane = AsyncLane::Command);
    // Adds an asynchronous command that first queues for the lock `turn` finds, in the order the calls arrive,
    // holding no thread while it waits; its body (arguments read first, as always) then runs on the command lane
    // with the lock held, and the lock is let go once the call is answered.
    void add_async_in_turn(std::string name, TurnOf turn, CommandBody body);
    // Adds a command that answers through call.responder() itself, whenever it wants (or never: restart).
    void add_raw(std::string name, std::function<void(Call)> body);

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted

    // Matches the name (byte for byte, no trimming or folding) and runs the command; false when nothing matched.
    // A page's call (one with an Invoke::page_call) arrives on the bridge's thread and goes through the pages'
    // call gate (framework/page_call_gate.hpp), told only whether the command is urgent and whether it runs on the
    // main thread: the gate refuses it, or runs its body in its turn on the main thread (a synchronous or raw
    // command) or on its lane (an asynchronous one), or drops it unrun when its page has gone.
    bool dispatch(framework::Invoke invoke) const;
    // The handler to register with the framework; it shares this table's entries (commands added later count).
    framework::InvokeHandler invoke_handler() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    bool urgent_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Argument decoders

template <>
struct ArgDecoder<std::string> {
    static TextOrError decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<bool> {
    static TextResult<bool> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<int32_t> {
    static TextResult<int32_t> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<int64_t> {
    static TextResult<int64_t> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<uint32_t> {
    static TextResult<uint32_t> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<uint64_t> {
    static TextResult<uint64_t> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<double> {
    static TextResult<double> decode(const nlohmann::json& v);
};
template <>
struct ArgDecoder<nlohmann::json> {
    static TextResult<nlohmann::json> decode(const nlohmann::json& v) { return v; }
};
template <>
struct ArgDecoder<std::vector<std::string>> {
    static TextResult<std::vector<std::string>> decode(const nlohmann::json& v);
};

}  // namespace qm::commands
