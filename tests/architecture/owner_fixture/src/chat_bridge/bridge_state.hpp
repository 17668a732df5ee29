#pragma once
// An owner whose state is its own, for the layer check's own test: nothing here is refused.
namespace qm::chat_bridge {

inline constexpr std::string_view kStatusEvent = "status";

class WechatBridgeState {
public:
    explicit WechatBridgeState(int limit) : limit_(limit), seen_{0, 0} {}
    void set_limit(int limit) { limit_ = limit; }
    static WechatBridgeState make() { return WechatBridgeState(3); }

private:
    int limit_;
    std::array<int, 2> seen_;
    mutable std::mutex mutex_;
};

}  // namespace qm::chat_bridge
