#include "framework/page_call_gate.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::framework {

std::string refusal_text(PageCallRefusal reason) {
    switch (reason) {
        case PageCallRefusal::TooManyWaiting: return "此页面等待中的请求过多，请等前面的请求完成后再试";
        case PageCallRefusal::TooManyUrgent: return "此页面等待中的即时请求过多，请等前面的请求完成后再试";
        case PageCallRefusal::WindowQueueFull: return "此窗口排队的请求过多，请稍后再试";
        case PageCallRefusal::LoopEnded: return "event loop not running";
    }
    return {};
}

namespace {

// An admitted call on its way to its body.
struct Start {
    std::shared_ptr<PageCallTicket::State> call;
    std::function<void()> body;
    PageCallTicket::ToLane to_lane;
    bool main_thread = false;
};
using StartPtr = std::shared_ptr<Start>;

// Answers smaller than this are not remembered as their command's estimate: they hardly move the budgets. Nor are
// those of names longer than any command's: a name the program does not know is answered with a text that repeats
// it, and a page could otherwise fill the estimates with names of its own making.
constexpr std::size_t kEstimatedFrom = 64 * 1024;
constexpr std::size_t kLongestCommandName = 64;

}  // namespace

struct PageCallTicket::State {
    std::weak_ptr<PageCallGate> gate;
    std::shared_ptr<PageCallGate::Page> page;
    std::function<void(std::string)> refuse;
    std::string command;  // the command it names
    // Under the gate's lock.
    std::size_t estimate = 0;  // what its answer counts as from its start until the answer exists
    bool counted = false;   // counted among the page's waiting calls
    bool admitted = false;  // admit() was called
    bool urgent = false;    // counted among the page's urgent calls
    bool begun = false;     // its body started: its answer is under way
    bool ended = false;     // answered or dropped
};

struct PageCallGate::Page {
    std::string label;
    std::function<void()> wake_reader;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    // Under the gate's lock.
    bool closed = false;
    std::size_t waiting = 0;    // calls not answered yet
    std::size_t urgent = 0;     // urgent calls among them
    std::size_t under_way = 0;  // answers from their call's start until written
    std::size_t bytes = 0;      // the bytes of those answers that exist
    std::size_t building = 0;   // the estimates of those still being built
    bool reader_held = false;   // may_read said no; wake_reader is owed
    std::deque<StartPtr> held_back;  // calls waiting for room among the answers
};

struct PageCallGate::Impl {
    PageCallLimits limits;
    PostToMain post_to_main;
    std::weak_ptr<PageCallGate> self;

    mutable std::mutex mutex;
    bool stopped = false;
    std::size_t held = 0;      // the bytes of all pages' answers that exist and are not written yet
    std::size_t building = 0;  // the estimates of all pages' answers being built
    std::size_t peak = 0;      // the most `held` came to
    // The largest answer seen of each command that gave a large one: what its next answer is counted as while it
    // is being built.
    std::map<std::string, std::size_t, std::less<>> largest;
    std::vector<std::weak_ptr<PageCallTicket::State>> being_built;  // the calls whose answers are being built
    std::size_t held_back = 0;
    std::map<std::string, std::deque<StartPtr>> windows;  // main-thread calls by window label, oldest first
    std::vector<std::shared_ptr<Page>> blocked;           // pages with calls held back or their reading held

    // What a change that made room lets go, done after the unlock.
    struct Released {
        std::vector<StartPtr> starts;
        std::vector<std::function<void()>> wakes;
    };

    // Whether the page may start another answer, counted as `estimate`, beside those under way and those about to
    // start (`starting` calls counted as `page_extra`, and `all_extra` across the pages). A page with none under way
    // always may, so that one answer, however large, is always served.
    bool fits(const Page& page, std::size_t estimate, std::size_t starting = 0, std::size_t page_extra = 0,
              std::size_t all_extra = 0) const {
        if (page.under_way + starting == 0) return true;
        return page.bytes + page.building + page_extra + estimate <= limits.page_answer_bytes &&
               held + building + all_extra + estimate <= limits.all_answer_bytes;
    }

    std::size_t estimate_of(std::string_view command) const {
        auto it = largest.find(command);
        return it == largest.end() ? 0 : it->second;
    }

    // Lock held. A call's answer exists (or never will): it is no longer being built.
    void built(const std::shared_ptr<PageCallTicket::State>& call) {
        std::erase_if(being_built, [&](const std::weak_ptr<PageCallTicket::State>& other) {
            return other.expired() || (!other.owner_before(call) && !call.owner_before(other));
        });
    }

    // Lock held. Remembers an answer of `bytes` to `command`; a new largest also becomes the estimate of the calls of
    // the command whose answers are being built, those that started before any was known among them. The calls
    // looked at are kept in `seen_calls`, to be let go after the unlock.
    void remember(const std::string& command, std::size_t bytes,
                  std::vector<std::shared_ptr<PageCallTicket::State>>& seen_calls) {
        if (bytes < kEstimatedFrom || command.size() > kLongestCommandName) return;
        auto& seen = largest[command];
        if (bytes <= seen) return;
        seen = bytes;
        for (const auto& weak : being_built) {
            auto other = weak.lock();
            if (other) seen_calls.push_back(other);
            if (!other || other->ended || other->command != command || other->estimate >= bytes) continue;
            Page& page = *other->page;
            if (page.closed) continue;
            const std::size_t more = bytes - other->estimate;
            other->estimate = bytes;
            page.building += more;
            building += more;
        }
    }

    // Lock held. Ends the call once; its page when the call was counted there and the page is still open.
    Page* end_call(PageCallTicket::State& call) {
        if (call.ended) return nullptr;
        call.ended = true;
        call.refuse = nullptr;
        Page& page = *call.page;
        if (!call.counted || page.closed) return nullptr;
        --page.waiting;
        if (call.urgent) --page.urgent;
        return &page;
    }

    void block(const std::shared_ptr<Page>& page) {
        if (std::find(blocked.begin(), blocked.end(), page) == blocked.end()) blocked.push_back(page);
    }

    // Lock held. The calls held back that fit now, oldest first, and the readers of the pages that have room
    // again. A call let go here is judged again when it reaches its thread.
    Released release_room() {
        Released out;
        std::size_t all_extra = 0;
        for (auto it = blocked.begin(); it != blocked.end();) {
            Page& page = **it;
            if (page.closed) {
                it = blocked.erase(it);
                continue;
            }
            std::size_t starting = 0;
            std::size_t page_extra = 0;
            for (auto start = page.held_back.begin(); start != page.held_back.end();) {
                const std::size_t estimate = estimate_of((*start)->call->command);
                if (!fits(page, estimate, starting, page_extra, all_extra)) {
                    ++start;
                    continue;
                }
                ++starting;
                page_extra += estimate;
                all_extra += estimate;
                out.starts.push_back(std::move(*start));
                start = page.held_back.erase(start);
                --held_back;
            }
            if (page.reader_held && fits(page, 0, starting, page_extra, all_extra)) {
                page.reader_held = false;
                if (page.wake_reader) out.wakes.push_back(page.wake_reader);
            }
            if (page.held_back.empty() && !page.reader_held)
                it = blocked.erase(it);
            else
                ++it;
        }
        return out;
    }

    void let_go(Released released) {
        for (auto& start : released.starts) {
            if (start->main_thread)
                queue_for_turn(start, false);
            else
                put_on_lane(start);
        }
        for (auto& wake : released.wakes) wake();
    }

    // Queues a main-thread call behind its window's others and asks the main thread for one turn.
    void queue_for_turn(const StartPtr& start, bool refuse_when_ended) {
        const std::string label = start->call->page->label;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            windows[label].push_back(start);
        }
        if (!post_to_main) return take_turn(label);
        if (post_to_main([weak = self, label] {
                if (auto gate = weak.lock()) gate->impl_->take_turn(label);
            }))
            return;
        // The loop has ended: nothing will take the call's turn.
        std::function<void(std::string)> refuse;
        {
            std::lock_guard lock(mutex);
            auto it = windows.find(label);
            if (it != windows.end()) std::erase(it->second, start);
            if (refuse_when_ended) refuse = start->call->refuse;
        }
        if (refuse) refuse(refusal_text(PageCallRefusal::LoopEnded));
    }

    // Main thread: the oldest call of the window.
    void take_turn(const std::string& label) {
        StartPtr next;
        {
            std::lock_guard lock(mutex);
            auto it = windows.find(label);
            if (it == windows.end() || it->second.empty()) return;
            next = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) windows.erase(it);
        }
        begin_or_hold_back(next);
    }

    void put_on_lane(const StartPtr& start) {
        auto task = [weak = self, start] {
            if (auto gate = weak.lock()) gate->impl_->begin_or_hold_back(start);
        };
        if (start->to_lane)
            start->to_lane(std::move(task));
        else
            task();
    }

    // On the thread the body runs on: starts it when its page has room for another answer, counted as the largest
    // its command gave before, else keeps it until then. A call whose page has gone is dropped.
    void begin_or_hold_back(const StartPtr& start) {
        {
            std::lock_guard lock(mutex);
            auto& call = *start->call;
            Page& page = *call.page;
            if (stopped || page.closed || call.ended) return;
            const std::size_t estimate = estimate_of(call.command);
            if (!call.urgent && !fits(page, estimate)) {
                page.held_back.push_back(start);
                ++held_back;
                block(call.page);
                return;
            }
            call.begun = true;
            call.estimate = estimate;
            being_built.push_back(start->call);
            page.building += estimate;
            building += estimate;
            ++page.under_way;
        }
        auto body = std::move(start->body);
        start->body = nullptr;
        if (body) body();
    }

    void admit(const std::shared_ptr<PageCallTicket::State>& state, CallNeeds needs, std::function<void()> body,
               PageCallTicket::ToLane to_lane) {
        auto start = std::make_shared<Start>(Start{state, std::move(body), std::move(to_lane), needs.main_thread});
        std::optional<PageCallRefusal> refusal;
        std::function<void(std::string)> refuse;
        std::vector<StartPtr> gone;  // let go after the unlock: they may hold the last references of their calls
        {
            std::lock_guard lock(mutex);
            if (state->admitted) return;
            state->admitted = true;
            refuse = state->refuse;
            Page& page = *state->page;
            if (page.closed || state->ended) return;
            if (stopped) {
                refusal = PageCallRefusal::LoopEnded;
            } else if (needs.urgent) {
                if (page.urgent >= limits.max_urgent_calls) {
                    refusal = PageCallRefusal::TooManyUrgent;
                } else {
                    ++page.urgent;
                    state->urgent = true;
                }
            } else if (page.waiting > limits.max_waiting_calls) {  // the waiting count includes this call
                refusal = PageCallRefusal::TooManyWaiting;
            }
            if (!refusal && needs.main_thread && !needs.urgent) {
                auto it = windows.find(page.label);
                if (it != windows.end() && it->second.size() >= limits.max_main_thread_calls) {
                    // Only the calls of pages still there count: the others make room now.
                    auto& queue = it->second;
                    for (auto q = queue.begin(); q != queue.end();) {
                        if (!(*q)->call->page->closed) {
                            ++q;
                            continue;
                        }
                        gone.push_back(std::move(*q));
                        q = queue.erase(q);
                    }
                    if (queue.size() >= limits.max_main_thread_calls) refusal = PageCallRefusal::WindowQueueFull;
                }
            }
        }
        if (refusal) {
            if (refuse) refuse(refusal_text(*refusal));
            return;
        }
        if (needs.main_thread)
            queue_for_turn(start, true);
        else
            put_on_lane(start);
    }
};

void PageCallTicket::admit(CallNeeds needs, std::function<void()> body, ToLane to_lane) const {
    if (!state_) return;
    auto gate = state_->gate.lock();
    if (!gate) return;
    gate->impl_->admit(state_, needs, std::move(body), std::move(to_lane));
}

PageCallGate::PageCallGate(PageCallLimits limits, PostToMain post_to_main) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    impl_->post_to_main = std::move(post_to_main);
}

PageCallGate::~PageCallGate() = default;

std::shared_ptr<PageCallGate> PageCallGate::create(PageCallLimits limits, PostToMain post_to_main) {
    std::shared_ptr<PageCallGate> gate(new PageCallGate(limits, std::move(post_to_main)));
    gate->impl_->self = gate;
    return gate;
}

const PageCallLimits& PageCallGate::limits() const { return impl_->limits; }

std::shared_ptr<PageCallGate::Page> PageCallGate::open_page(std::string label, std::function<void()> wake_reader) {
    auto page = std::make_shared<Page>();
    page->label = std::move(label);
    page->wake_reader = std::move(wake_reader);
    return page;
}

std::shared_ptr<const std::atomic<bool>> PageCallGate::gone_flag(const Page& page) { return page.gone; }

void PageCallGate::close_page(Page& page) {
    std::deque<StartPtr> dropped;
    Impl::Released released;
    {
        std::lock_guard lock(impl_->mutex);
        if (page.closed) return;
        page.closed = true;
        page.gone->store(true);
        impl_->held -= std::min(impl_->held, page.bytes);
        impl_->building -= std::min(impl_->building, page.building);
        page.bytes = page.building = 0;
        page.under_way = page.waiting = page.urgent = 0;
        impl_->held_back -= page.held_back.size();
        dropped.swap(page.held_back);
        page.reader_held = false;
        released = impl_->release_room();
    }
    dropped.clear();
    impl_->let_go(std::move(released));
}

bool PageCallGate::may_read(const std::shared_ptr<Page>& page) {
    std::lock_guard lock(impl_->mutex);
    if (page->closed || impl_->fits(*page, 0)) return true;
    page->reader_held = true;
    impl_->block(page);
    return false;
}

PageCallTicket PageCallGate::arrive(const std::shared_ptr<Page>& page, std::string command,
                                    std::function<void(std::string)> refuse) {
    PageCallTicket ticket;
    ticket.state_ = std::make_shared<PageCallTicket::State>();
    ticket.state_->gate = weak_from_this();
    ticket.state_->page = page;
    ticket.state_->command = std::move(command);
    ticket.state_->refuse = std::move(refuse);
    std::lock_guard lock(impl_->mutex);
    if (!page->closed) {
        ++page->waiting;
        ticket.state_->counted = true;
    }
    return ticket;
}

void PageCallGate::answered(const PageCallTicket& ticket, std::size_t bytes) {
    if (!ticket.state_) return;
    Impl::Released released;
    std::vector<std::shared_ptr<PageCallTicket::State>> seen_calls;
    {
        std::lock_guard lock(impl_->mutex);
        auto& call = *ticket.state_;
        Page* page = impl_->end_call(call);
        impl_->built(ticket.state_);
        if (!page) return;
        // The answer's real size takes the place of its estimate.
        const std::size_t estimate = std::exchange(call.estimate, 0);
        if (call.begun) {
            page->building -= std::min(page->building, estimate);
            impl_->building -= std::min(impl_->building, estimate);
            impl_->remember(call.command, bytes, seen_calls);
        } else {
            ++page->under_way;
        }
        page->bytes += bytes;
        impl_->held += bytes;
        impl_->peak = std::max(impl_->peak, impl_->held);
        // An answer smaller than its estimate may have made room.
        if (bytes >= estimate || impl_->blocked.empty()) return;
        released = impl_->release_room();
    }
    impl_->let_go(std::move(released));
}

void PageCallGate::dropped(const PageCallTicket& ticket) {
    if (!ticket.state_) return;
    Impl::Released released;
    {
        std::lock_guard lock(impl_->mutex);
        auto& call = *ticket.state_;
        Page* page = impl_->end_call(call);
        impl_->built(ticket.state_);
        if (!page) return;
        if (call.begun) {
            const std::size_t estimate = std::exchange(call.estimate, 0);
            page->building -= std::min(page->building, estimate);
            impl_->building -= std::min(impl_->building, estimate);
            if (page->under_way > 0) --page->under_way;
        }
        released = impl_->release_room();
    }
    impl_->let_go(std::move(released));
}

void PageCallGate::written(Page& page, std::size_t bytes) {
    Impl::Released released;
    {
        std::lock_guard lock(impl_->mutex);
        if (page.closed) return;
        bytes = std::min(bytes, page.bytes);
        page.bytes -= bytes;
        impl_->held -= std::min(impl_->held, bytes);
        if (page.under_way > 0) --page.under_way;
        if (impl_->blocked.empty()) return;
        released = impl_->release_room();
    }
    impl_->let_go(std::move(released));
}

std::size_t PageCallGate::waiting_main_thread_calls() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [label, calls] : impl_->windows) n += calls.size();
    return n;
}

bool PageCallGate::run_next_main_thread_call(std::string& after_label) {
    StartPtr next;
    {
        std::lock_guard lock(impl_->mutex);
        auto& windows = impl_->windows;
        if (windows.empty()) return false;
        auto it = windows.upper_bound(after_label);
        if (it == windows.end()) it = windows.begin();
        after_label = it->first;
        next = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) windows.erase(it);
    }
    impl_->begin_or_hold_back(next);
    return true;
}

void PageCallGate::stop() {
    std::map<std::string, std::deque<StartPtr>> windows;
    std::vector<std::deque<StartPtr>> held_back;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
        windows.swap(impl_->windows);
        for (auto& page : impl_->blocked) held_back.push_back(std::move(page->held_back));
        impl_->blocked.clear();
        impl_->held_back = 0;
    }
}

PageCallGate::Figures PageCallGate::figures() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->held, impl_->peak, impl_->held_back};
}

}  // namespace qm::framework
