#include "coding_agent/cli_agent.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "coding_agent/agent_process.hpp"
#include "core/text.hpp"

namespace qm::agent {

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

}  // namespace

std::string shortest_decimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    std::string text(buffer, end);
    // Shortest fixed form reads back exactly; drop a fraction of zeros.
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

std::vector<std::string> build_claude_cli_args(const AgentRunOptions& o) {
    std::vector<std::string> a = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                                  "--permission-mode", std::string(permission_mode_text(o.permission_mode))};
    if (o.model) a.insert(a.end(), {"--model", *o.model});
    if (o.fallback_model) a.insert(a.end(), {"--fallback-model", *o.fallback_model});
    if (o.work_dir) a.insert(a.end(), {"--add-dir", o.work_dir->string()});
    if (!o.allowed_tools.empty()) a.insert(a.end(), {"--allowedTools", joined(o.allowed_tools)});
    if (!o.disallowed_tools.empty()) a.insert(a.end(), {"--disallowedTools", joined(o.disallowed_tools)});
    if (o.max_budget_usd) a.insert(a.end(), {"--max-budget-usd", shortest_decimal(*o.max_budget_usd)});
    if (o.settings_path) a.insert(a.end(), {"--settings", o.settings_path->string()});
    if (o.append_system_prompt) a.insert(a.end(), {"--append-system-prompt", *o.append_system_prompt});
    if (!o.persist_session) a.emplace_back("--no-session-persistence");
    if (o.continue_session) a.emplace_back("--continue");
    return a;
}

std::optional<AgentEvent> parse_claude_stream_event(std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return std::nullopt;
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("type") || !v["type"].is_string()) return std::nullopt;
    const std::string& type = v["type"].get_ref<const std::string&>();
    auto member = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
        if (!o.is_object()) return nullptr;
        auto it = o.find(key);
        return it == o.end() ? nullptr : &*it;
    };
    auto is_text = [](const nlohmann::json* j, std::string_view want) {
        return j && j->is_string() && j->get_ref<const std::string&>() == want;
    };
    if (type == "stream_event") {
        const nlohmann::json* event = member(v, "event");
        if (!event || !is_text(member(*event, "type"), "content_block_delta")) return std::nullopt;
        const nlohmann::json* delta = member(*event, "delta");
        if (!delta || !is_text(member(*delta, "type"), "text_delta")) return std::nullopt;
        const nlohmann::json* t = member(*delta, "text");
        if (!t || !t->is_string()) return std::nullopt;
        return AgentEvent{AgentEvent::TextDelta{t->get<std::string>()}};
    }
    if (type == "assistant") {
        const nlohmann::json* message = member(v, "message");
        const nlohmann::json* content = message ? member(*message, "content") : nullptr;
        if (!content || !content->is_array()) return std::nullopt;
        for (const auto& block : *content) {
            if (!block.is_object() || !is_text(member(block, "type"), "tool_use")) continue;
            const nlohmann::json* name = member(block, "name");
            if (name && name->is_string()) return AgentEvent{AgentEvent::ToolUse{name->get<std::string>()}};
        }
        return std::nullopt;
    }
    if (type == "result") {
        const nlohmann::json* is_error = member(v, "is_error");
        const bool error = is_error && is_error->is_boolean() && is_error->get<bool>();
        const nlohmann::json* result = member(v, "result");
        std::string text = result && result->is_string() ? result->get<std::string>() : std::string();
        if (error) return AgentEvent{AgentEvent::Error{text.empty() ? std::string("agent 返回错误") : text}};
        const nlohmann::json* cost = member(v, "total_cost_usd");
        std::optional<double> cost_usd;
        if (cost && cost->is_number()) cost_usd = cost->get<double>();
        return AgentEvent{AgentEvent::Result{cost_usd, std::move(text)}};
    }
    return std::nullopt;
}

std::expected<void, AgentRunError> run_claude_agent(std::string_view executable, const AgentRunOptions& options,
                                                    AgentEventChannel& events, std::stop_token stop) {
    ClosesChannel closing{events};
    platform::ChildCommand command = agent_exec_search_path(executable);
    for (auto& a : build_claude_cli_args(options)) command.args.push_back(std::move(a));
    if (options.work_dir) command.working_dir = *options.work_dir;
    auto started = AgentProcess::start(executable, command, stop);
    if (!started) return std::unexpected(started.error());
    AgentProcess& process = **started;
    // A tool that closed its input early makes the write fail; the run goes on. A tool that never reads it holds
    // the write until the run's stop, which then ends the run as Cancelled.
    (void)process.child().write_stdin_and_close(options.prompt, stop);
    events.send({AgentEvent::Started{}});

    bool terminal_seen = false;
    const auto end = process.run_loop(options, events, stop, [&](std::string line) {
        auto event = parse_claude_stream_event(line);
        if (!event) return;
        if (std::holds_alternative<AgentEvent::Result>(event->value) ||
            std::holds_alternative<AgentEvent::Error>(event->value))
            terminal_seen = true;
        events.send(std::move(*event));
    });
    const platform::ChildExit exit = process.wait();
    if (auto stopped = stopped_run_error(end, options.timeout_secs)) return std::unexpected(*stopped);
    if (exit.success()) return {};
    AgentRunError abnormal{AgentRunError::Kind::AbnormalExit};
    abnormal.code = exit.code;
    if (terminal_seen) return std::unexpected(abnormal);
    const std::string last = process.last_stderr_line();
    events.send({AgentEvent::Error{last.empty() ? abnormal_exit_text(exit.code) : last}});
    return std::unexpected(abnormal);
}

}  // namespace qm::agent
