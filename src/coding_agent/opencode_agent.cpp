#include "coding_agent/opencode_agent.hpp"

#include <nlohmann/json.hpp>

#include "coding_agent/agent_process.hpp"
#include "core/text.hpp"

namespace qm::agent {

std::vector<std::string> build_opencode_args(const AgentRunOptions& o) {
    std::vector<std::string> a = {"run", "--format", "json"};
    if (o.model) a.insert(a.end(), {"--model", *o.model});
    if (o.work_dir) a.insert(a.end(), {"--dir", o.work_dir->string()});
    if (o.permission_mode != PermissionMode::Plan) a.emplace_back("--dangerously-skip-permissions");
    a.emplace_back("--");
    return a;
}

std::optional<AgentEvent> parse_opencode_event(std::string_view raw) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) return std::nullopt;
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("type") || !v["type"].is_string()) return std::nullopt;
    const std::string& type = v["type"].get_ref<const std::string&>();
    const nlohmann::json* part = v.contains("part") && v["part"].is_object() ? &v["part"] : nullptr;
    if (type == "text") {
        if (!part || !part->contains("text") || !(*part)["text"].is_string()) return std::nullopt;
        std::string text = (*part)["text"].get<std::string>();
        if (text.empty()) return std::nullopt;
        return AgentEvent{AgentEvent::TextDelta{std::move(text)}};
    }
    if (type == "tool_use") {
        if (!part || !part->contains("tool") || !(*part)["tool"].is_string()) return std::nullopt;
        return AgentEvent{AgentEvent::ToolUse{(*part)["tool"].get<std::string>()}};
    }
    if (type == "error") {
        if (!v.contains("error")) return AgentEvent{AgentEvent::Error{"agent 返回错误"}};
        const nlohmann::json& e = v["error"];
        return AgentEvent{AgentEvent::Error{e.is_string() ? e.get<std::string>() : e.dump()}};
    }
    return std::nullopt;
}

std::expected<void, AgentRunError> run_opencode_agent(std::string_view executable, const AgentRunOptions& options,
                                                      const std::optional<std::string>& config,
                                                      AgentEventChannel& events, std::stop_token stop) {
    ClosesChannel closing{events};
    platform::ChildCommand command = agent_exec_search_path(executable);
    for (auto& a : build_opencode_args(options)) command.args.push_back(std::move(a));
    command.args.push_back(options.prompt);
    if (config) command.set_env(std::string(kOpencodeConfigVariable), *config);
    command.stdin_mode = platform::ChildStdio::Null;
    if (options.work_dir) command.working_dir = *options.work_dir;
    auto started = AgentProcess::start(executable, command, stop);
    if (!started) return std::unexpected(started.error());
    AgentProcess& process = **started;
    events.send({AgentEvent::Started{}});

    bool error_seen = false;
    std::string answer;
    const auto end = process.run_loop(options, events, stop, [&](std::string line) {
        auto event = parse_opencode_event(line);
        if (!event) return;
        if (auto* delta = std::get_if<AgentEvent::TextDelta>(&event->value)) answer += delta->text;
        if (std::holds_alternative<AgentEvent::Error>(event->value)) error_seen = true;
        events.send(std::move(*event));
    });
    const platform::ChildExit exit = process.wait();
    if (auto stopped = stopped_run_error(end, options.timeout_secs)) return std::unexpected(*stopped);
    if (error_seen) return {};
    if (!exit.success()) {
        AgentRunError abnormal{AgentRunError::Kind::AbnormalExit};
        abnormal.code = exit.code;
        const std::string last = process.last_stderr_line();
        events.send({AgentEvent::Error{last.empty() ? abnormal_exit_text(exit.code) : last}});
        return std::unexpected(abnormal);
    }
    events.send({AgentEvent::Result{std::nullopt, std::string(text::trim(answer))}});
    return {};
}

}  // namespace qm::agent
