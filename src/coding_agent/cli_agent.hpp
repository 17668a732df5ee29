#pragma once
// The command-line coding agent (provider "claude-code-cli"): its argument list, the prompt on standard input,
// its "stream-json" output lines turned into events, and how the process's end becomes the run's result.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "coding_agent/agent_run.hpp"

namespace qm::agent {

std::vector<std::string> build_claude_cli_args(const AgentRunOptions& options);
// One output line to at most one event.
std::optional<AgentEvent> parse_claude_stream_event(std::string_view line);
// Runs the tool to its end; the channel is closed when it returns.
std::expected<void, AgentRunError> run_claude_agent(std::string_view executable, const AgentRunOptions& options,
                                                    AgentEventChannel& events, std::stop_token stop);

// The shortest decimal text that reads back to the same number, without exponent or a trailing ".0".
std::string shortest_decimal(double value);

}  // namespace qm::agent
