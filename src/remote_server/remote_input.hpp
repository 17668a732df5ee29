#pragma once
// Remote input: the phone server's life and everything phones share with the desktop, in one owner. It restarts
// the server on request (stop the old one, read the switch and port, the PIN, the certificate, bind, run; start
// runs never overlap and only the latest request's run starts a server), caches the PIN, keeps the phone page's
// language and the addresses that paired before, answers the status the pages show, and holds the phone's side of
// the one dictation: which phone began it, that phone's insert switch and the sink its audio goes to.
//
// Built once at the program's start from RemoteInputServices; it reaches the dictation only through PhoneDictation.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/network_addresses.hpp"
#include "remote_server/phone_link.hpp"
#include "remote_server/server.hpp"

namespace qm::remote {

// What the pages are told once a day's wrong PINs have stopped pairing.
inline constexpr std::string_view kPairingStoppedNotice =
    "有设备反复输入错误的配对码，手机远程输入已暂停配对，正确的配对码也不再接受。请点击“重新生成配对码”，"
    "再在手机上输入新的配对码。";

// The desktop's one dictation, as phones drive it (the program's Coordinator implements it).
class PhoneDictation {
public:
    virtual ~PhoneDictation() = default;
    // Begins a dictation for this phone (0: the computer); success also when one already runs. Blocks.
    virtual TextStatus begin(PhoneId phone) = 0;
    // Ends the dictation (queued while it is still starting). Blocks until the end pipeline has run.
    virtual void stop() = 0;
    // Cancels the dictation in Starting, Listening or Processing. Blocks.
    virtual void cancel() = 0;
    // True while the dictation takes audio (it is starting or listening).
    virtual bool takes_audio() const = 0;
    // Event subscriptions: the listener gets each emission's payload text, on the emitting thread.
    virtual std::uint64_t listen(std::string_view event, PhoneLink::Listener listener) = 0;
    virtual void unlisten(std::uint64_t id) = 0;
};

// Where a phone's audio goes while it dictates (the dictation hands one over when a phone begins it). It keeps
// what it gets until the dictation's speech session takes the audio.
class PhoneAudioInlet {
public:
    virtual ~PhoneAudioInlet() = default;
    virtual void push(std::span<const std::uint8_t> pcm) = 0;
    // The phone whose audio this takes.
    virtual PhoneId phone() const = 0;
};

// The settings' switch of the phone server and the port it asks for.
struct PhoneServerSwitch {
    bool enabled = false;
    std::uint16_t port = 0;
};

struct RemoteInputServices {
    std::shared_ptr<PhoneDictation> dictation;
    // The switch as it applies now (off while there is no application to serve).
    std::function<PhoneServerSwitch()> server_switch;
    // Emits an event to the pages (nothing when there is no application to emit on).
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    // The folder of the PIN and certificate files (none: they are neither read nor saved).
    std::function<std::optional<std::filesystem::path>()> data_dir;
    // Runs a start run, and the phones' dictation steps, off the caller's thread (on a lane the end of the program
    // stops and waits for).
    std::function<void(std::function<void()>)> spawn_blocking;
    // The clock of the PIN lock-out (none: the system's).
    std::shared_ptr<Clock> clock;
    platform::InterfaceAddressLister interfaces;  // none: the system's (QUILLMATE_LOCAL_IPS overrides)
    // The addresses to listen on; none: 127.0.0.1 and the private addresses (QUILLMATE_REMOTE_BIND, comma
    // separated, overrides).
    std::optional<std::vector<std::string>> bind_addresses;
    ServerLimits limits;
};

class RemoteInput : public std::enable_shared_from_this<RemoteInput> {
public:
    static std::shared_ptr<RemoteInput> create(RemoteInputServices services);
    ~RemoteInput();
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    // -- the server's life
    // Advances the restart generation and starts a start run off this thread; returns at once.
    void restart();
    // The start run itself (blocks while it waits for another run and for the old server to stop); does nothing
    // when a newer restart came meanwhile.
    void start(std::uint64_t generation);
    // Stops a running server without starting another (no event), and ends every restart asked for before it.
    // For the program's end and tests.
    void stop();

    // -- what the pages ask
    // The private IPv4 addresses of the machine, ascending.
    std::vector<std::string> local_ips() const;
    // {running, port, pin, urls}.
    nlohmann::ordered_json status() const;
    // A new PIN: cached, saved, and the server restarted with it; pairing is allowed again after a day's wrong PINs
    // had stopped it. None when the random generator failed.
    std::optional<std::string> regenerate_pin();
    // Takes one of "en", "ja", "ko", "zh-CN", "zh-TW"; anything else is ignored.
    void set_locale(const std::string& locale);
    std::string locale() const;

    // -- the phone's side of the one dictation, as the dictation reaches it
    // A dictation began for this phone (0: the computer began it).
    void dictation_began(PhoneId phone);
    // True when a phone began the current dictation and its insert switch is off: the text goes back to the
    // phone only.
    bool keeps_text() const;
    // The sink of the phone's audio for the dictation that began; replaced by the next one. The phone's start
    // under way learns here that its audio is taken from now on.
    void hand_audio(std::shared_ptr<PhoneAudioInlet> inlet);
    std::shared_ptr<PhoneAudioInlet> audio() const;
    // Forgets the sink when it still is `inlet`.
    void drop_audio(const PhoneAudioInlet* inlet);

private:
    struct Running;
    class Link;
    explicit RemoteInput(RemoteInputServices services);

    std::vector<std::string> bind_addresses(const std::vector<std::string>& private_ips) const;
    std::vector<std::string> urls(std::uint16_t port, const std::vector<std::string>& served) const;
    std::shared_ptr<Running> swap_running(std::shared_ptr<Running> next);
    // The day's wrong PINs are used up: the log and the pages are told.
    void pairing_stopped(const std::string& address);

    const RemoteInputServices services_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex start_mutex_;  // start runs never overlap
    // Addresses that paired before: they outlive a restart of the server, not the process.
    const std::shared_ptr<TrustedAddresses> trusted_ = std::make_shared<TrustedAddresses>();
    // The ids of paired phones across every server run: a phone of the next run is never taken for one of the last.
    const std::shared_ptr<PhoneIds> phone_ids_ = std::make_shared<PhoneIds>();
    // The wrong PINs of the day, across every server run and (kept beside the PIN) every run of the program, until a
    // new PIN is made (set once by create(), its file opened by the first start).
    std::shared_ptr<DailyPinBudget> pin_budget_;

    mutable std::mutex mutex_;  // what follows
    std::shared_ptr<Running> running_;
    std::optional<std::string> pin_;
    std::string locale_ = "zh-CN";
    std::shared_ptr<PhoneAudioInlet> audio_;
    // The phones' begins under way, each with what it runs once the dictation takes that phone's audio.
    std::map<PhoneId, std::function<void()>> taking_audio_;

    // The phone session that began the current dictation; 0 when the computer began it.
    std::atomic<PhoneId> dictation_owner_{0};
    // The phone's insert-on-computer switch, negated: set, a phone's dictation is not typed on the computer.
    std::atomic<bool> insert_disabled_{false};
};

}  // namespace qm::remote
