#pragma once
// One stop token that asks to stop as soon as any of several does: the caller's, the session's, the process's end.
// Every blocking step takes a single std::stop_token; where a step must heed more than one stop, it takes this
// object's token. The object lives as long as its token is waited on.
#include <deque>
#include <initializer_list>
#include <stop_token>

namespace qm {

class JoinedStop {
public:
    explicit JoinedStop(std::initializer_list<std::stop_token> tokens);
    JoinedStop(const JoinedStop&) = delete;
    JoinedStop& operator=(const JoinedStop&) = delete;

    // Stops when any of the joined tokens does, or on request_stop().
    std::stop_token token() const { return source_.get_token(); }
    bool stop_requested() const { return source_.stop_requested(); }
    void request_stop() { source_.request_stop(); }
    // Also stops when `more` does.
    void join(std::stop_token more);

private:
    struct Relay {
        std::stop_source to;
        void operator()() const { to.request_stop(); }
    };
    std::stop_source source_;
    std::deque<std::stop_callback<Relay>> relays_;  // never moved once made
};

}  // namespace qm
