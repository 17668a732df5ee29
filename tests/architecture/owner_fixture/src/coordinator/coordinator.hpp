#pragma once
// A Coordinator that keeps state of subsystems that have an owner, for the layer check's own test.
namespace qm::coord {
struct PhoneStatus {
    bool running = false;
};
class Coordinator {
public:
    std::shared_ptr<remote::RemoteInput> remote_input() const { return remote_input_; }
    agent::CodingAgent& coding_agent() { return coding_agent_; }
    Guarded<QaState> qa_state{"qa_state"};
    Guarded<std::string> remote_pin{"remote_pin"};
    SessionSlot<int> wechat_reader{"wechat_reader"};
    std::atomic<bool> phone_insert_disabled{false};
    std::uint64_t updater_generation = 0;

private:
    std::shared_ptr<remote::RemoteInput> remote_input_;
    agent::CodingAgent coding_agent_;
    std::shared_ptr<agent::CodingAgent> agent_spare_;
};
}  // namespace qm::coord
