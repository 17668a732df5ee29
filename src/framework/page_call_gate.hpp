#pragma once
// The one gate every call of a page passes through. The bridge hands each call it reads to the gate (arrive); the
// command the call names tells the gate only whether it is urgent and whether its body runs on the main thread
// (admit); the gate then refuses the call at once, queues it, or starts it, and keeps the figures it decides on.
//
// Why a call is refused at once (one text per reason, refusal_text):
//   - the page already has `max_waiting_calls` calls unanswered (urgent calls excepted);
//   - an urgent call while the page already has `max_urgent_calls` urgent calls unanswered;
//   - a call for the main thread while the calling window has `max_main_thread_calls` calls queued there of pages
//     still open (urgent calls excepted);
//   - the application's loop has ended.
// Why a call waits:
//   - a main-thread call waits for its window's turn there (one queue per window, oldest first);
//   - a call waits before its body starts while its answer would take its page's answers past `page_answer_bytes`,
//     or all pages' together past `all_answer_bytes`, unless it is urgent or none of its page's answers is under
//     way (so one answer, however large, is always served). An answer is held from the moment its call starts
//     (being built, framed, queued or being written) until the page has taken it whole. While it is being built
//     it counts as the largest answer its command gave before (nothing when it gave none yet), and as its real
//     size once it exists.
// While a page is past those budgets its next calls also stay unread (may_read). A call whose page has gone by its
// turn is dropped unrun.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qm::framework {

struct PageCallLimits {
    // A page's calls that have not been answered yet (waiting for the network, a lock, a turn). One made while
    // this many wait is refused at once unless it is urgent.
    std::size_t max_waiting_calls = 32;
    // A page's urgent calls that have not been answered yet: urgent calls have this cap of their own.
    std::size_t max_urgent_calls = 8;
    // A window's calls queued for the main thread.
    std::size_t max_main_thread_calls = 64;
    // The answers a page's calls may hold before its next calls wait, and those of all pages together.
    std::size_t page_answer_bytes = 64 * 1024 * 1024;
    std::size_t all_answer_bytes = 256 * 1024 * 1024;
};

enum class PageCallRefusal { TooManyWaiting, TooManyUrgent, WindowQueueFull, LoopEnded };
// The text a refused call is answered with.
std::string refusal_text(PageCallRefusal reason);

// What a command tells the gate about itself.
struct CallNeeds {
    bool urgent = false;       // the user needs it at once (the dictation's, the hotkeys' commands, quit)
    bool main_thread = false;  // its body runs on the main thread
};

class PageCallGate;

// One call of a page on its way through the gate. Copies name the same call; an empty ticket is no page's call.
class PageCallTicket {
public:
    PageCallTicket() = default;
    explicit operator bool() const { return state_ != nullptr; }

    // Puts a task on the thread or lane where the command's body runs.
    using ToLane = std::function<void(std::function<void()> task)>;
    // Hands the call over with what its command needs; `body` runs the command and answers the call. A body for
    // the main thread runs there in its window's turn; any other runs in the task that `to_lane` places (at once
    // on the calling thread when none is given). A refusal answers the call with its text and the body never runs.
    // Honoured once.
    void admit(CallNeeds needs, std::function<void()> body, ToLane to_lane = {}) const;

    struct State;  // the gate's record of the call

private:
    friend class PageCallGate;
    std::shared_ptr<State> state_;
};

class PageCallGate : public std::enable_shared_from_this<PageCallGate> {
public:
    // Queues a job for the main thread; false once the loop has ended.
    using PostToMain = std::function<bool(std::function<void()> job)>;
    static std::shared_ptr<PageCallGate> create(PageCallLimits limits, PostToMain post_to_main = {});
    ~PageCallGate();
    PageCallGate(const PageCallGate&) = delete;
    PageCallGate& operator=(const PageCallGate&) = delete;

    const PageCallLimits& limits() const;

    // -- the page sessions' side (the bridge)
    struct Page;  // one page session's account
    // `wake_reader` is called (on any thread) when a page whose reading was held back may read again.
    std::shared_ptr<Page> open_page(std::string label, std::function<void()> wake_reader);
    // The page has gone: what it held is let go, its waiting calls are dropped unrun.
    void close_page(Page& page);
    // Set once the page has gone.
    static std::shared_ptr<const std::atomic<bool>> gone_flag(const Page& page);
    // Whether the page's next call may be read now; when not, wake_reader is called once it may.
    bool may_read(const std::shared_ptr<Page>& page);
    // A call of `command` read from the page; it counts as waiting until it is answered or dropped. `refuse`
    // answers it with a refusal's text.
    PageCallTicket arrive(const std::shared_ptr<Page>& page, std::string command,
                          std::function<void(std::string)> refuse);
    // The call's answer of `bytes` exists now; it is held until written.
    void answered(const PageCallTicket& call, std::size_t bytes);
    // The call ended without an answer.
    void dropped(const PageCallTicket& call);
    // An answer of `bytes`, counted by answered(), has been written to the page.
    void written(Page& page, std::size_t bytes);

    // -- the main thread's side, for a loop that runs only the pages' calls while the toolkit holds the main thread
    // in a loop of its own: the calls queued there, and the oldest of the next window after `after_label` (the
    // windows in turn) run here; false when none waits. The job the call posted then finds it gone.
    std::size_t waiting_main_thread_calls() const;
    bool run_next_main_thread_call(std::string& after_label);

    // -- the end of the loop: queued and held calls are dropped unrun, later ones refused
    void stop();

    struct Figures {
        std::size_t held_bytes = 0;       // answers held for all pages now
        std::size_t peak_held_bytes = 0;  // the most they came to
        std::size_t held_back_calls = 0;  // calls waiting for room among the answers
    };
    Figures figures() const;

    struct Impl;

private:
    friend class PageCallTicket;
    PageCallGate(PageCallLimits limits, PostToMain post_to_main);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::framework
