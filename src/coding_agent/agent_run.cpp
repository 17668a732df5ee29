#include "coding_agent/agent_run.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace qm::agent {

std::string_view permission_mode_text(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::Plan: return "plan";
        case PermissionMode::Default: return "default";
        case PermissionMode::AcceptEdits: return "acceptEdits";
        case PermissionMode::BypassPermissions: return "bypassPermissions";
    }
    return "default";
}

std::string optional_code_text(std::optional<std::int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string AgentRunError::display() const {
    switch (kind) {
        case Kind::ExecutableNotFound: return fmt::format("找不到可执行文件: {}", text);
        case Kind::SpawnFailed: return fmt::format("启动 agent 进程失败: {}", text);
        case Kind::AbnormalExit: return fmt::format("agent 进程异常退出 (code={})", optional_code_text(code));
        case Kind::TimedOut: return fmt::format("agent 运行超时 ({}s)", seconds);
        case Kind::Cancelled: return "已取消";
        case Kind::Io: return fmt::format("IO 错误: {}", text);
    }
    return {};
}

void AgentEventChannel::send(AgentEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || receiver_gone_) return;
        queue_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void AgentEventChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

std::optional<AgentEvent> AgentEventChannel::receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    AgentEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void AgentEventChannel::drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    queue_.clear();
}

platform::ChildCommand agent_exec_search_path(std::string_view executable) {
    platform::ChildCommand command;
    command.program = std::string(executable);
    const char* parent_path = std::getenv("PATH");
    const std::string original = parent_path ? parent_path : "";
    std::string path = original;
    const char* home = std::getenv("HOME");
    if (!home) {
        command.set_env("PATH", original);
        return command;
    }
    auto listed = [&](const std::string& dir) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t end = path.find(':', start);
            if (end == std::string::npos) end = path.size();
            if (path.compare(start, end - start, dir) == 0 && end - start == dir.size()) return true;
            start = end + 1;
        }
        return false;
    };
    for (const std::string& dir : {std::string(home) + "/.local/bin", std::string("/opt/homebrew/bin"),
                                  std::string("/usr/local/bin")}) {
        if (listed(dir)) continue;
        path = path.empty() ? dir : dir + ":" + path;
    }
    command.set_env("HOME", home);
    command.set_env("PATH", path);
    return command;
}

}  // namespace qm::agent
