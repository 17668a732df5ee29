#pragma once
// A value with a mutex of its own: the form of every state group of the Coordinator. A group has a name (for the
// log) and is reached only through these members, each of which takes the group's lock for its own duration, so
// the Coordinator's lock rules hold by construction:
//   - a group's lock is taken alone: taking another group's lock while one is held is a wrong nesting;
//   - the one exception is the state lock (rank Outer) with a lock of rank Nested taken inside it, and only through
//     Guarded::with_nested, which takes both in that order.
//   - nothing of the value leaves the lock by reference: a function given to `with` that returns a reference or a
//     pointer (or a view) does not compile;
//   - a value that set() replaces is destroyed after the lock is released, so that a destructor that stops a
//     thread or closes a connection never runs under the lock.
// A wrong nesting is a programming error that could deadlock two threads. Tests and sanitizer builds stop the
// process on it (so that the tests find it rather than a user); the shipped program calls
// keep_running_on_wrong_lock_nesting() at start and then logs it with the names of both groups and goes on.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/logger.hpp"

namespace qm::coord {

enum class LockRank { Leaf, Nested, Outer };

constexpr std::string_view lock_rank_name(LockRank rank) {
    switch (rank) {
        case LockRank::Leaf: return "Leaf";
        case LockRank::Nested: return "Nested";
        case LockRank::Outer: return "Outer";
    }
    return "?";
}

// Whether this translation unit is built with a sanitizer (the program then keeps a wrong nesting fatal).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

namespace detail {

// Stop (the default, for every test) or log and go on (the shipped program).
inline std::atomic<bool> keep_running_on_wrong_nesting{false};

// The group locks the calling thread holds, in the order taken (the first few; deeper ones are only counted).
struct HeldGroup {
    const void* group = nullptr;
    std::string_view name;
    LockRank rank = LockRank::Leaf;
};
struct HeldGroupLocks {
    int count = 0;
    std::array<HeldGroup, 4> groups{};
};
inline thread_local HeldGroupLocks held_group_locks;

inline int held_group_lock_count() { return held_group_locks.count; }

inline bool holds_group(const void* group) {
    const auto& held = held_group_locks;
    for (int i = 0; i < held.count && i < static_cast<int>(held.groups.size()); ++i)
        if (held.groups[i].group == group) return true;
    return false;
}

inline void report_wrong_nesting(const HeldGroup& held, std::string_view wanted, LockRank wanted_rank) {
    log::error("[coord] state group lock taken while another is held: held \"{}\" (rank {}), wanted \"{}\" (rank {})",
               held.name, lock_rank_name(held.rank), wanted, lock_rank_name(wanted_rank));
    if (keep_running_on_wrong_nesting.load(std::memory_order_relaxed)) return;
    std::fprintf(stderr,
                 "[coord] state group lock taken while another is held: held \"%.*s\" (rank %.*s), wanted \"%.*s\" "
                 "(rank %.*s)\n",
                 static_cast<int>(held.name.size()), held.name.data(),
                 static_cast<int>(lock_rank_name(held.rank).size()), lock_rank_name(held.rank).data(),
                 static_cast<int>(wanted.size()), wanted.data(), static_cast<int>(lock_rank_name(wanted_rank).size()),
                 lock_rank_name(wanted_rank).data());
    std::abort();
}

// Holds one group lock and keeps the thread's record of held group locks. A wrong nesting that is only logged
// still takes the lock, except when the thread holds this very group already: locking it again would hang the
// thread for good, and the thread has the value to itself as it is.
template <LockRank R>
class GroupLock {
public:
    GroupLock(std::mutex& m, std::string_view name, bool nested = false) : lock_(m, std::defer_lock) {
        auto& held = held_group_locks;
        bool reentered = false;
        if (held.count > 0 &&
            !(nested && held.count == 1 && held.groups[0].rank == LockRank::Outer && R == LockRank::Nested)) {
            const int innermost = std::min(held.count, static_cast<int>(held.groups.size())) - 1;
            report_wrong_nesting(held.groups[innermost], name, R);
            reentered = holds_group(&m);
        }
        if (!reentered) lock_.lock();
        if (held.count < static_cast<int>(held.groups.size())) held.groups[held.count] = HeldGroup{&m, name, R};
        ++held.count;
    }
    ~GroupLock() { --held_group_locks.count; }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

template <class>
inline constexpr bool is_view_type = false;
template <class C, class Tr>
inline constexpr bool is_view_type<std::basic_string_view<C, Tr>> = true;
template <class E, std::size_t N>
inline constexpr bool is_view_type<std::span<E, N>> = true;
template <class E>
inline constexpr bool is_view_type<std::reference_wrapper<E>> = true;

// What a function run under a group lock may hand back: a value that owns what it holds.
template <class Result>
inline constexpr bool leaves_nothing_behind_the_lock =
    !std::is_reference_v<Result> && !std::is_pointer_v<std::remove_cv_t<Result>> &&
    !std::is_member_pointer_v<std::remove_cv_t<Result>> && !is_view_type<std::remove_cv_t<Result>>;

}  // namespace detail

// Makes a wrong lock nesting a logged error instead of the end of the process; the shipped program calls it once
// at start. Sanitizer builds keep it fatal.
inline void keep_running_on_wrong_lock_nesting() {
    if constexpr (!kSanitizerBuild) detail::keep_running_on_wrong_nesting.store(true);
}

template <class T, LockRank R = LockRank::Leaf>
class Guarded {
public:
    // `name` names the group in the log: a string literal.
    explicit Guarded(std::string_view name) : name_(name) {}
    Guarded(std::string_view name, T value) : name_(name), value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    std::string_view name() const { return name_; }

    T copy() const {
        detail::GroupLock<R> lock(mutex_, name_);
        return value_;
    }
    // Replaces the value; the old one is destroyed after the lock is released.
    void set(T value) { (void)exchange(std::move(value)); }
    // Takes the value out, leaving a default-constructed one.
    T take() { return exchange(T{}); }
    T exchange(T value) {
        detail::GroupLock<R> lock(mutex_, name_);
        return std::exchange(value_, std::move(value));
    }
    // Runs f(value) under the lock and hands back its result, which must be a value of its own (no reference,
    // pointer or view into the guarded value). f must not reach another state group.
    template <class F>
    auto with(F&& f) -> std::invoke_result_t<F, T&> {
        using Result = std::invoke_result_t<F, T&>;
        static_assert(detail::leaves_nothing_behind_the_lock<Result>,
                      "Guarded::with: the function hands a reference, pointer or view out of the lock; return a value");
        detail::GroupLock<R> lock(mutex_, name_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    auto with(F&& f) const -> std::invoke_result_t<F, const T&> {
        using Result = std::invoke_result_t<F, const T&>;
        static_assert(detail::leaves_nothing_behind_the_lock<Result>,
                      "Guarded::with: the function hands a reference, pointer or view out of the lock; return a value");
        detail::GroupLock<R> lock(mutex_, name_);
        return std::forward<F>(f)(value_);
    }
    // The one permitted nesting: this group's lock (rank Outer), then `inner`'s (rank Nested); f(value, inner).
    template <class U, class F>
    auto with_nested(Guarded<U, LockRank::Nested>& inner, F&& f) -> std::invoke_result_t<F, T&, U&>
        requires(R == LockRank::Outer)
    {
        using Result = std::invoke_result_t<F, T&, U&>;
        static_assert(detail::leaves_nothing_behind_the_lock<Result>,
                      "Guarded::with: the function hands a reference, pointer or view out of the lock; return a value");
        detail::GroupLock<R> lock(mutex_, name_);
        detail::GroupLock<LockRank::Nested> inner_lock(inner.mutex_, inner.name_, true);
        return std::forward<F>(f)(value_, inner.value_);
    }

private:
    template <class, LockRank>
    friend class Guarded;
    std::string_view name_;
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qm::coord
