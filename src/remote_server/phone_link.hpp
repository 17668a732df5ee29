#pragma once
// What a paired phone drives on the desktop, as the server sees it: the one dictation session (begin, stop, cancel,
// audio), the insert-on-computer switch, and the events the phone follows (`capsule:state`, `remote:result`). The
// remote input (remote_input.hpp) implements it over the program's dictation; tests put a double in.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::remote {

// Identifies one paired phone session (never 0); the program's servers never give one twice (see PhoneIds).
using PhoneId = std::uint64_t;

class PhoneLink {
public:
    virtual ~PhoneLink() = default;
    // Begins a dictation fed by this phone's audio; success also when a dictation already runs (then nothing
    // changes). Blocks. `taking_audio` runs once, on the begin's thread, as soon as the dictation it began takes
    // this phone's audio (before any wait on the network): from then on the dictation keeps what push_audio gives
    // it until its speech session is ready. It does not run when the begin starts no dictation for this phone.
    // Error: the begin's failure text.
    virtual TextStatus begin(PhoneId phone, std::function<void()> taking_audio) = 0;
    // Ends the dictation (queued while it is still starting). Blocks until the end pipeline has run.
    virtual void stop() = 0;
    // Cancels the dictation in Starting, Listening or Processing and drops the phone audio sink. Blocks.
    virtual void cancel() = 0;
    // The end of a paired session: cancels the dictation when this phone began it. Blocks.
    virtual void session_ended(PhoneId phone) = 0;
    // Hands this phone's audio to the dictation it began (dropped unless that dictation is Starting or Listening;
    // another phone's or the computer's dictation takes none). Never blocks for long.
    virtual void push_audio(PhoneId phone, std::span<const std::uint8_t> pcm) = 0;
    // The phone's insert-on-computer switch; the previous value.
    virtual bool set_insert(bool insert) = 0;
    // True while the dictation whose status and result are going out was begun by this phone.
    virtual bool owns_dictation(PhoneId phone) const = 0;
    // The language code of the phone page.
    virtual std::string locale() const = 0;

    // Event subscriptions: the listener gets each emission's payload text, on the emitting thread.
    using Listener = std::function<void(std::string_view payload)>;
    virtual std::uint64_t listen(std::string_view event, Listener listener) = 0;
    virtual void unlisten(std::uint64_t id) = 0;
};

}  // namespace qm::remote
