#pragma once
// The owners of the program's work: every part that runs threads or work of its own (a lane, a server, a download,
// a session, a thread) registers here by name with how to stop it and how to wait for it, and keeps the handle for as
// long as it runs. The end of the program stops them stage by stage and waits for each, all within one deadline, and
// names those that did not end; nothing they run may go on into the process's exit handlers.
//
//     auto owner = program_owners().add("model download", [&] { source.request_stop(); });  // ended: drop `owner`
//     auto lane = program_owners().add("qm-blocking lane", stop, wait, EndStage::Lanes);       // ended: wait() says
//
// A handle unregisters when dropped (or reset); an owner whose stop is a blocking call (it joins its threads) is added
// with add_blocking, whose call the end makes on a thread of its own and waits for like any other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace qm {

// When an owner is stopped, relative to the others: what hands out work first, what runs it last. Owners of one
// stage are all asked to stop before any of them is waited for; a stage is waited for before the next is stopped.
enum class EndStage {
    Sessions,  // a dictation, a question, a reply: they use the servers and lanes below
    Servers,   // the page bridge, the phone server: they take requests from outside
    Work,      // downloads, listings, preparations
    Lanes,     // the lanes and workers that run handed work
    Threads,   // the io threads and other threads the lanes' work posts to
};

class Owners {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Asks the owner to end. It must not block: no join, no wait for another thread (use add_blocking for that).
    using Stop = std::function<void()>;
    // Waits until the owner has ended or the deadline has passed; true when it ended. It may be called after the
    // handle has been dropped meanwhile, so it holds what it uses (a shared pointer, or an object of the process).
    using Wait = std::function<bool(Deadline)>;

    class Handle {
    public:
        Handle() = default;
        ~Handle() { reset(); }
        Handle(Handle&& other) noexcept;
        Handle& operator=(Handle&& other) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        // Unregisters: the end no longer stops or waits for it. Waits while the end is calling its stop.
        void reset();
        explicit operator bool() const { return entry_ != nullptr; }

    private:
        friend class Owners;
        struct Entry;
        Handle(Owners* owners, std::shared_ptr<Entry> entry) : owners_(owners), entry_(std::move(entry)) {}
        Owners* owners_ = nullptr;
        std::shared_ptr<Entry> entry_;
    };

    Owners() = default;
    // Joins what the end started on threads of its own (a test's registry; the process's lives to the end).
    ~Owners();
    Owners(const Owners&) = delete;
    Owners& operator=(const Owners&) = delete;

    // An owner that has ended once `wait` says so. Added after the end has begun, it is stopped at once and waited
    // for with the others still waited for.
    [[nodiscard]] Handle add(std::string name, Stop stop, Wait wait, EndStage stage = EndStage::Work);
    // An owner that has ended once its handle is dropped (the owner drops it when its work is over).
    [[nodiscard]] Handle add(std::string name, Stop stop, EndStage stage = EndStage::Work);
    // An owner whose stop blocks until it has ended (it joins what it runs): the end runs `stop_and_wait` on a
    // thread of its own and waits for it within the deadline.
    [[nodiscard]] Handle add_blocking(std::string name, std::function<void()> stop_and_wait,
                                      EndStage stage = EndStage::Work);

    // A thread that ends on its own and cannot be joined where it is let go (its last owner goes on the thread
    // itself): kept here and joined by the next one handed over, or by the end.
    void adopt(std::thread thread);
    // Joins the threads handed over that are still kept (each is on its last steps); the process's exit does this
    // for the program's owners, so that no finished thread is left unjoined behind it.
    void join_adopted();

    // The end: begun once (later calls wait for the first to finish and give its answer). Stage by stage, every
    // owner of the stage is stopped (the last added first) and then waited for until `deadline`. Gives the names of
    // the owners that had not ended by then, in the order they were waited for; empty when all did.
    std::vector<std::string> end(Deadline deadline);
    bool ending() const;

    // The names of the owners registered now, in the order they were added (for the log and tests).
    std::vector<std::string> names() const;

private:
    void remove(const std::shared_ptr<Handle::Entry>& entry);
    void stop_entry(const std::shared_ptr<Handle::Entry>& entry);
    bool wait_entry(const std::shared_ptr<Handle::Entry>& entry, Deadline deadline);
    Handle insert(std::shared_ptr<Handle::Entry> entry);

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // an entry was removed, or a blocking stop finished
    std::vector<std::shared_ptr<Handle::Entry>> entries_;
    std::uint64_t next_order_ = 0;
    bool ending_ = false;
    bool ended_ = false;
    std::vector<std::string> not_ended_;
    std::vector<std::thread> stoppers_;  // the threads of the blocking stops the end started
    std::vector<std::thread> adopted_;  // threads handed over, each on its last steps
};

// The process's registry, for the whole life of the process (never destroyed).
Owners& program_owners();

}  // namespace qm
