#pragma once
// The coding agent's voice command: the end of an operating dictation hands its instruction to the coding agent
// (coding_agent/coding_agent.hpp), with the capsule showing the run, the agent's window shown, and the user's
// cancel (the dictation's or the AI task's) stopping the run.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "coding_agent/coding_agent.hpp"
#include "core/error.hpp"
#include "framework/window.hpp"

namespace qm::coord {

class Coordinator;

// The coding agent's window "lark-computer" (built hidden on first use, shown for a voice instruction).
framework::WindowConfig coding_agent_window_config();
// Sends "lark-computer:event" to the "lark-computer" window only; dropped without an application handle.
void emit_coding_agent_event(const Coordinator& c, const nlohmann::json& payload);

// One job of the tool chosen by the preferences, under the guard, with the user's cancel watched.
agent::CodingAgentOutcome run_coding_agent(Coordinator& c, const agent::CodingAgentRequest& request);

// The end of an operating dictation: the instruction goes to the agent. Error: "voice agent failed" or
// "voice agent cancelled".
TextStatus run_voice_agent_command(Coordinator& c, const std::string& instruction, std::uint64_t elapsed_ms);

// The user dismissed the coding agent's window: it is hidden and the next instruction starts afresh.
void dismiss_coding_agent_window(Coordinator& c);

}  // namespace qm::coord
