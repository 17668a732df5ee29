#pragma once
// The opencode coding agent: its argument list with the prompt last, the guard configuration in
// OPENCODE_CONFIG_CONTENT, its JSON output lines turned into events, and the answer gathered from its text events.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agent/agent_run.hpp"

namespace qm::agent {

inline constexpr std::string_view kOpencodeConfigVariable = "OPENCODE_CONFIG_CONTENT";

std::vector<std::string> build_opencode_args(const AgentRunOptions& options);
std::optional<AgentEvent> parse_opencode_event(std::string_view line);
// Runs the tool to its end; the channel is closed when it returns.
std::expected<void, AgentRunError> run_opencode_agent(std::string_view executable, const AgentRunOptions& options,
                                                      const std::optional<std::string>& config,
                                                      AgentEventChannel& events, std::stop_token stop);

}  // namespace qm::agent
