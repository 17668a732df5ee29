#include "commands/dispatcher.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "core/error.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::commands {

Reply reply_json(const nlohmann::json& value) {
    return JsonText{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}
Reply reply_json(const nlohmann::ordered_json& value) {
    return JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string missing_state_text(std::string_view command, std::string_view field) {
    return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
           "`. Register it with `framework::Builder::manage` when the application is assembled";
}

std::string invalid_type_reason(const nlohmann::json& value, std::string_view expected) {
    std::string unexpected;
    switch (value.type()) {
        case nlohmann::json::value_t::null: unexpected = "null"; break;
        case nlohmann::json::value_t::boolean:
            unexpected = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
            break;
        case nlohmann::json::value_t::number_integer:
            unexpected = "integer `" + std::to_string(value.get<int64_t>()) + "`";
            break;
        case nlohmann::json::value_t::number_unsigned:
            unexpected = "integer `" + std::to_string(value.get<uint64_t>()) + "`";
            break;
        case nlohmann::json::value_t::number_float: unexpected = "floating point `" + value.dump() + "`"; break;
        case nlohmann::json::value_t::string:
            unexpected = "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            break;
        case nlohmann::json::value_t::array: unexpected = "sequence"; break;
        case nlohmann::json::value_t::object: unexpected = "map"; break;
        default: unexpected = "value"; break;
    }
    return "invalid type: " + unexpected + ", expected " + std::string(expected);
}

namespace {

template <class T>
TextResult<T> decode_integer(const nlohmann::json& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected " +
                                   std::string(expected));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<int64_t>();
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected " +
                                   std::string(expected));
        return static_cast<T>(i);
    }
    return std::unexpected(invalid_type_reason(v, expected));
}

}  // namespace

TextOrError ArgDecoder<std::string>::decode(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
    return v.get<std::string>();
}
TextResult<bool> ArgDecoder<bool>::decode(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type_reason(v, "a boolean"));
    return v.get<bool>();
}
TextResult<int32_t> ArgDecoder<int32_t>::decode(const nlohmann::json& v) { return decode_integer<int32_t>(v, "i32"); }
TextResult<int64_t> ArgDecoder<int64_t>::decode(const nlohmann::json& v) { return decode_integer<int64_t>(v, "i64"); }
TextResult<uint32_t> ArgDecoder<uint32_t>::decode(const nlohmann::json& v) {
    return decode_integer<uint32_t>(v, "u32");
}
TextResult<uint64_t> ArgDecoder<uint64_t>::decode(const nlohmann::json& v) {
    return decode_integer<uint64_t>(v, "u64");
}
TextResult<double> ArgDecoder<double>::decode(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type_reason(v, "f64"));
    return v.get<double>();
}
TextResult<std::vector<std::string>> ArgDecoder<std::vector<std::string>>::decode(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type_reason(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string()) return std::unexpected(invalid_type_reason(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Call::Call(framework::Invoke invoke) : invoke_(std::move(invoke)) {
    if (invoke_.args.is_null()) invoke_.args = nlohmann::json::object();
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

enum class Kind { Sync, Async, Raw };

struct Entry {
    std::string name;
    Kind kind;
    CommandBody body;
    std::function<void(Call)> raw;
    AsyncLane lane = AsyncLane::Command;
    TurnOf turn;
    bool urgent = false;  // never refused for a crowd of waiting calls (the gate caps urgent calls apart)
};

void answer(const framework::Responder& responder, Reply reply) {
    if (reply)
        responder.resolve(std::move(reply->text));
    else
        responder.reject(std::move(reply.error()));
}

Reply run_body(const Entry& entry, Call& call) {
    try {
        return entry.body(call);
    } catch (const std::exception& e) {
        qm::log::error("[commands] {} failed: {}", entry.name, e.what());
        return reject(std::string(e.what()));
    }
}

// The body of a call whose page is still there; the work of a page that has gone is dropped unrun.
void run_if_wanted(const Entry& entry, Call& call) {
    if (call.responder().caller_gone()) return;
    answer(call.responder(), run_body(entry, call));
}

// Puts a task on the command's lane.
void spawn_on_lane(AsyncLane lane, std::function<void()> task) {
    framework::AsyncRuntime& runtime = framework::async_runtime();
    switch (lane) {
        case AsyncLane::Command: runtime.spawn_command(std::move(task)); break;
        case AsyncLane::Blocking: runtime.spawn_blocking(std::move(task)); break;
        case AsyncLane::Compute: runtime.spawn_compute(std::move(task)); break;
    }
}

// A call whose turn came: the lock is let go after the answer, or when the task is dropped unrun (at shutdown).
struct Turn {
    std::shared_ptr<FifoLock> lock;  // declared first: outlives the hold
    FifoLock::Held held;
};

// Puts `task` where an asynchronous command's body runs: on its lane, or first in the queue for the lock its turn
// finds (holding no thread while it waits) and then on the command lane with the lock held, let go once the task
// is done.
void to_lane(const std::shared_ptr<const Entry>& entry, const std::shared_ptr<Call>& call, std::function<void()> task) {
    std::shared_ptr<FifoLock> lock = entry->turn ? entry->turn(*call) : nullptr;
    if (!lock) return spawn_on_lane(entry->lane, std::move(task));
    FifoLock& queue = *lock;
    queue.lock_then([task = std::move(task), lock = std::move(lock)](FifoLock::Held held) {
        auto turn = std::make_shared<Turn>(Turn{lock, std::move(held)});
        framework::async_runtime().spawn_command([task, turn] {
            task();
            turn->held.release();
        });
    });
}

}  // namespace

struct CommandTable::Impl {
    mutable std::mutex mutex;
    // Candidates by name length: the length picks a short list, each candidate is compared whole.
    std::map<std::size_t, std::vector<std::shared_ptr<const Entry>>> by_length;

    void add(std::shared_ptr<const Entry> entry) {
        std::lock_guard lock(mutex);
        auto& list = by_length[entry->name.size()];
        for (auto& e : list) {
            if (e->name == entry->name) {
                e = std::move(entry);
                return;
            }
        }
        list.push_back(std::move(entry));
    }

    std::shared_ptr<const Entry> find(std::string_view name) const {
        std::lock_guard lock(mutex);
        auto it = by_length.find(name.size());
        if (it == by_length.end()) return nullptr;
        for (const auto& e : it->second)
            if (std::string_view(e->name) == name) return e;
        return nullptr;
    }
};

CommandTable::CommandTable() : impl_(std::make_shared<Impl>()) {}
CommandTable::~CommandTable() = default;

CommandTable CommandTable::urgent() const {
    CommandTable view = *this;
    view.urgent_ = true;
    return view;
}

void CommandTable::add_sync(std::string name, CommandBody body) {
    impl_->add(std::make_shared<const Entry>(
        Entry{std::move(name), Kind::Sync, std::move(body), {}, AsyncLane::Command, {}, urgent_}));
}
void CommandTable::add_async(std::string name, CommandBody body, AsyncLane lane) {
    impl_->add(std::make_shared<const Entry>(
        Entry{std::move(name), Kind::Async, std::move(body), {}, lane, {}, urgent_ || lane == AsyncLane::Blocking}));
}
void CommandTable::add_async_in_turn(std::string name, TurnOf turn, CommandBody body) {
    impl_->add(std::make_shared<const Entry>(
        Entry{std::move(name), Kind::Async, std::move(body), {}, AsyncLane::Command, std::move(turn), urgent_}));
}
void CommandTable::add_raw(std::string name, std::function<void(Call)> body) {
    impl_->add(std::make_shared<const Entry>(
        Entry{std::move(name), Kind::Raw, {}, std::move(body), AsyncLane::Command, {}, urgent_}));
}

bool CommandTable::contains(std::string_view name) const { return impl_->find(name) != nullptr; }

std::vector<std::string> CommandTable::names() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& [len, list] : impl_->by_length)
        for (const auto& e : list) out.push_back(e->name);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// Runs a synchronous or raw command on the calling thread.
void run_here(const Entry& entry, framework::Invoke invoke) {
    if (entry.kind == Kind::Raw) {
        try {
            entry.raw(Call(std::move(invoke)));
        } catch (const std::exception& e) {
            qm::log::error("[commands] {} failed: {}", entry.name, e.what());
        }
        return;
    }
    Call call(std::move(invoke));
    answer(call.responder(), run_body(entry, call));
}

}  // namespace

bool CommandTable::dispatch(framework::Invoke invoke) const {
    auto entry = impl_->find(invoke.command);
    if (!entry) return false;  // the call is released unanswered; the framework refuses the name
    const framework::PageCallTicket page_call = std::move(invoke.page_call);
    invoke.page_call = {};
    if (entry->kind != Kind::Async) {
        if (!page_call) {
            run_here(*entry, std::move(invoke));
            return true;
        }
        // A page's call reaches us on the bridge's thread: the body runs on the main thread in its turn.
        auto queued = std::make_shared<framework::Invoke>(std::move(invoke));
        page_call.admit({.urgent = entry->urgent, .main_thread = true},
                        [entry, queued] { run_here(*entry, std::move(*queued)); });
        return true;
    }
    auto call = std::make_shared<Call>(std::move(invoke));
    auto body = [entry, call] { run_if_wanted(*entry, *call); };
    if (!page_call) {
        to_lane(entry, call, std::move(body));
        return true;
    }
    page_call.admit({.urgent = entry->urgent, .main_thread = false}, std::move(body),
                    [entry, call](std::function<void()> task) { to_lane(entry, call, std::move(task)); });
    return true;
}

framework::InvokeHandler CommandTable::invoke_handler() const {
    CommandTable self = *this;
    return [self](framework::Invoke invoke) { return self.dispatch(std::move(invoke)); };
}

}  // namespace qm::commands
