#pragma once
// The mute switch of the default audio output endpoint (the speakers). Windows reaches it through Core Audio's
// endpoint-volume interface on a COM apartment; this system reaches the default sink of the sound server
// (PulseAudio or PipeWire), so the program's logic (save the user's state, mute while recording, put it back)
// runs unchanged. Without a sound server each call fails with the unreachable text below. Tests use the
// in-process stand-in endpoint.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/injected_failures.hpp"

namespace qm::platform {

class OutputEndpoint {
public:
    virtual ~OutputEndpoint() = default;
    // The endpoint's current mute state.
    virtual Result<bool> read_mute() = 0;
    // Sets the endpoint's mute state.
    virtual Status set_mute(bool muted) = 0;
};

// The in-process endpoint: one mute flag, shared by every user of the object. Tests drive it (the user muting the
// speakers by hand) and make single operations fail.
class StandInOutputEndpoint final : public OutputEndpoint {
public:
    explicit StandInOutputEndpoint(bool muted = false) : muted_(muted) {}

    Result<bool> read_mute() override;
    Status set_mute(bool muted) override;

    // Test hooks.
    bool muted() const;
    void set_muted_by_user(bool muted);
    // The next `times` calls of `op` ("read" or "set") fail with `message`.
    void inject_failure(std::string op, std::string message, int times = 1);
    // Every set_mute call that reached the endpoint, in order.
    std::vector<bool> set_calls() const;

private:
    mutable std::mutex mutex_;
    bool muted_;
    std::vector<bool> set_calls_;
    InjectedFailures failures_;
};

// The start of the error text when no sound server (no audio device service) can be reached.
inline constexpr std::string_view kOutputUnreachablePrefix = "create audio device enumerator failed: ";

// The default sink of the PulseAudio (or PipeWire) sound server: its mute switch, read and set through a fresh
// connection on every call, so that a change of the default sink is followed and a server that starts after the
// program is found at the next call.
class PulseOutputEndpoint final : public OutputEndpoint {
public:
    Result<bool> read_mute() override;
    Status set_mute(bool muted) override;
};

// True when a sound server answers (without starting one).
bool pulse_server_reachable();

// The endpoint of this process: the sound server's default sink. Without a server each call fails with the
// unreachable text above, and the next call tries the server again.
std::shared_ptr<OutputEndpoint> default_output_endpoint();

}  // namespace qm::platform
