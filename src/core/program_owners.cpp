#include "core/program_owners.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace qm {

struct Owners::Handle::Entry {
    std::string name;
    EndStage stage = EndStage::Work;
    std::uint64_t order = 0;
    Stop stop;
    Wait wait;
    std::function<void()> blocking;  // add_blocking's call, run on a thread of the end
    // Held while the end calls `stop`, and by the handle's drop: once the drop has returned, stop is never called.
    // Recursive: a stop that lets go of the owner's own handle on the way does not wait for itself.
    std::recursive_mutex call;
    // Under the registry's mutex.
    bool gone = false;     // the handle was dropped
    bool stopped = false;  // the end asked it to stop
    bool blocking_started = false;
    bool blocking_done = false;
};

Owners::Handle::Handle(Handle&& other) noexcept
    : owners_(std::exchange(other.owners_, nullptr)), entry_(std::move(other.entry_)) {}

Owners::Handle& Owners::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        reset();
        owners_ = std::exchange(other.owners_, nullptr);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void Owners::Handle::reset() {
    if (!entry_) return;
    owners_->remove(entry_);
    entry_.reset();
    owners_ = nullptr;
}

Owners::~Owners() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(stoppers_);
        for (auto& t : adopted_) threads.push_back(std::move(t));
        adopted_.clear();
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Owners::Handle Owners::add(std::string name, Stop stop, Wait wait, EndStage stage) {
    auto entry = std::make_shared<Handle::Entry>();
    entry->name = std::move(name);
    entry->stage = stage;
    entry->stop = std::move(stop);
    entry->wait = std::move(wait);
    return insert(std::move(entry));
}

Owners::Handle Owners::add(std::string name, Stop stop, EndStage stage) {
    return add(std::move(name), std::move(stop), Wait{}, stage);
}

Owners::Handle Owners::add_blocking(std::string name, std::function<void()> stop_and_wait, EndStage stage) {
    auto entry = std::make_shared<Handle::Entry>();
    entry->name = std::move(name);
    entry->stage = stage;
    entry->blocking = std::move(stop_and_wait);
    return insert(std::move(entry));
}

Owners::Handle Owners::insert(std::shared_ptr<Handle::Entry> entry) {
    bool late = false;
    {
        std::lock_guard lock(mutex_);
        entry->order = next_order_++;
        entries_.push_back(entry);
        late = ending_;
    }
    // The end has begun: what starts now is asked to stop at once.
    if (late) stop_entry(entry);
    return Handle(this, std::move(entry));
}

void Owners::remove(const std::shared_ptr<Handle::Entry>& entry) {
    {
        std::lock_guard call(entry->call);
        std::lock_guard lock(mutex_);
        entry->gone = true;
        std::erase(entries_, entry);
    }
    changed_.notify_all();
}

void Owners::stop_entry(const std::shared_ptr<Handle::Entry>& entry) {
    std::lock_guard call(entry->call);
    {
        std::lock_guard lock(mutex_);
        if (entry->gone || entry->stopped) return;
        entry->stopped = true;
        if (entry->blocking) entry->blocking_started = true;
    }
    if (entry->blocking) {
        auto run = [this, entry] {
            try {
                entry->blocking();
            } catch (...) {
            }
            {
                std::lock_guard lock(mutex_);
                entry->blocking_done = true;
            }
            changed_.notify_all();
        };
        try {
            std::thread stopper(run);
            std::lock_guard lock(mutex_);
            stoppers_.push_back(std::move(stopper));
        } catch (const std::system_error&) {
            run();  // no thread to be had: the stop runs here, unbounded, rather than not at all
        }
        return;
    }
    if (!entry->stop) return;
    try {
        entry->stop();
    } catch (...) {
    }
}

bool Owners::wait_entry(const std::shared_ptr<Handle::Entry>& entry, Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (entry->blocking) {
        changed_.wait_until(lock, deadline, [&] { return entry->blocking_done || (entry->gone && !entry->blocking_started); });
        return entry->blocking_done || (entry->gone && !entry->blocking_started);
    }
    if (!entry->wait) {
        changed_.wait_until(lock, deadline, [&] { return entry->gone; });
        return entry->gone;
    }
    if (entry->gone) return true;
    lock.unlock();
    try {
        return entry->wait(deadline);
    } catch (...) {
        return false;
    }
}

std::vector<std::string> Owners::end(Deadline deadline) {
    {
        std::unique_lock lock(mutex_);
        if (ending_) {
            changed_.wait(lock, [&] { return ended_; });
            return not_ended_;
        }
        ending_ = true;
    }
    std::set<const Handle::Entry*> visited;
    std::vector<std::string> not_ended;
    // The owners of one stage (any stage when none is given) not looked at yet, the last added first.
    auto batch_of = [&](std::optional<EndStage> stage) {
        std::vector<std::shared_ptr<Handle::Entry>> batch;
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_)
            if ((!stage || entry->stage == *stage) && !visited.contains(entry.get())) batch.push_back(entry);
        std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a->order > b->order; });
        return batch;
    };
    auto end_batch = [&](const std::vector<std::shared_ptr<Handle::Entry>>& batch) {
        for (const auto& entry : batch) stop_entry(entry);
        for (const auto& entry : batch) {
            visited.insert(entry.get());
            if (!wait_entry(entry, deadline)) not_ended.push_back(entry->name);
        }
    };
    for (EndStage stage : {EndStage::Sessions, EndStage::Servers, EndStage::Work, EndStage::Lanes, EndStage::Threads})
        end_batch(batch_of(stage));
    // Owners added meanwhile to a stage already past (each was stopped when it was added).
    for (;;) {
        auto late = batch_of(std::nullopt);
        if (late.empty()) break;
        end_batch(late);
        if (std::chrono::steady_clock::now() >= deadline) {
            for (const auto& entry : batch_of(std::nullopt)) not_ended.push_back(entry->name);
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        not_ended_ = not_ended;
    }
    changed_.notify_all();
    return not_ended;
}

bool Owners::ending() const {
    std::lock_guard lock(mutex_);
    return ending_;
}

std::vector<std::string> Owners::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry->name);
    return out;
}

void Owners::adopt(std::thread thread) {
    std::vector<std::thread> previous;
    {
        std::lock_guard lock(mutex_);
        previous.swap(adopted_);
        // The calling thread may be one handed over before: it stays, to be joined by a later one.
        for (auto& t : previous)
            if (t.get_id() == std::this_thread::get_id()) adopted_.push_back(std::move(t));
        adopted_.push_back(std::move(thread));
    }
    // Those handed over before are on their last steps (each let go of its owner as it ended).
    for (auto& t : previous)
        if (t.joinable()) t.join();
}

void Owners::join_adopted() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(adopted_);
        // A thread handed over that runs this itself stays, as in adopt.
        for (auto& t : threads)
            if (t.get_id() == std::this_thread::get_id()) adopted_.push_back(std::move(t));
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Owners& program_owners() {
    // Never destroyed: owners register and unregister until the process's last moment. A normal exit joins the
    // threads still kept (a quick end past the bound skips the exit handlers, and with them this).
    static auto* owners = [] {
        auto* created = new Owners;
        std::atexit([] { program_owners().join_adopted(); });
        return created;
    }();
    return *owners;
}

}  // namespace qm
