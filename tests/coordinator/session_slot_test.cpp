// The per-dictation slot: a resource goes in only for the current session and comes out only to the session that
// stored it, also while sessions begin and start-ups store and take on other threads.
#include "coordinator/session_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qm::coord {
namespace {

// A resource that knows whose it is and counts how often it was handed back to someone.
struct Resource {
    SessionId owner;
    std::atomic<int> disposals{0};
};
using Handle = std::shared_ptr<Resource>;

class SessionSlotTest : public ::testing::Test {
protected:
    void make_current(const SessionId& id, DictationPhase phase = DictationPhase::Listening) {
        state.with([&](DictationSessionState& s) {
            s.session_id = id;
            s.phase = phase;
        });
    }
    static Handle resource(const SessionId& owner) {
        auto r = std::make_shared<Resource>();
        r->owner = owner;
        return r;
    }
    Guarded<DictationSessionState, LockRank::Outer> state{"state"};
    SessionSlot<Handle> slot{"test_slot"};
};

TEST_F(SessionSlotTest, StoresForTheCurrentSessionAndHandsOutOnlyToIt) {
    make_current("s1");
    const Handle first = resource("s1");
    SlotStore<Handle> stored = slot.store_if_current(state, "s1", first);
    EXPECT_TRUE(stored.stored);
    EXPECT_FALSE(stored.refused.has_value());
    EXPECT_FALSE(stored.displaced.has_value());
    EXPECT_EQ(slot.session(), "s1");

    // A late store of an older session comes back refused; the slot keeps s1's resource.
    const Handle late = resource("s0");
    SlotStore<Handle> refused = slot.store_if_current(state, "s0", late);
    EXPECT_FALSE(refused.stored);
    ASSERT_TRUE(refused.refused.has_value());
    EXPECT_EQ(*refused.refused, late);
    EXPECT_EQ(slot.session(), "s1");

    EXPECT_EQ(slot.take_if("s0"), std::nullopt);
    EXPECT_EQ(slot.copy_if("s0"), std::nullopt);
    EXPECT_EQ(slot.copy_if("s1"), first);

    // A newer session's store displaces what s1 never took; the displaced entry comes back with its session.
    make_current("s2");
    const Handle second = resource("s2");
    SlotStore<Handle> displacing = slot.store_if_current(state, "s2", second);
    EXPECT_TRUE(displacing.stored);
    ASSERT_TRUE(displacing.displaced.has_value());
    EXPECT_EQ(displacing.displaced->session_id, "s1");
    EXPECT_EQ(displacing.displaced->value, first);
    EXPECT_EQ(slot.take_if("s1"), std::nullopt);
    EXPECT_EQ(slot.take_if("s2"), second);
    EXPECT_EQ(slot.take_if("s2"), std::nullopt);  // taken once
    EXPECT_FALSE(slot.session().has_value());
}

TEST_F(SessionSlotTest, AnExtraConditionIsCheckedUnderTheSameLock) {
    make_current("s1", DictationPhase::Idle);
    auto running = [](const DictationSessionState& s) { return s.phase != DictationPhase::Idle; };
    EXPECT_FALSE(slot.store_if_current(state, "s1", resource("s1"), running).stored);
    make_current("s1", DictationPhase::Processing);
    EXPECT_TRUE(slot.store_if_current(state, "s1", resource("s1"), running).stored);
    const auto cleared = slot.clear();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->session_id, "s1");
    EXPECT_FALSE(slot.session().has_value());
}

// One thread begins session after session; a start-up thread stores a resource each round, for the session of the
// round or (every other round) for the one before, overtaken already; a finishing thread takes the resource of
// the round's session or of the one before. Whatever the interleaving: a resource comes out only to its own
// session, a store of a session that was replaced before the store began never lands in the slot nor displaces a
// newer session's resource, and every resource is accounted for exactly once (taken, refused, displaced or left).
TEST_F(SessionSlotTest, StaleSessionsNeverTakeOrOverwriteTheCurrentOnesResource) {
    constexpr int kRounds = 3000;
    auto session_of = [](int index) { return "s" + std::to_string(index); };
    auto index_of = [](const SessionId& id) { return std::stoi(id.substr(1)); };
    // The resource of round i belongs to session i, or to session i - 1 on odd rounds (a late start-up).
    std::vector<Handle> made;
    for (int i = 0; i < kRounds; ++i) made.push_back(resource(session_of(i % 2 == 1 ? i - 1 : i)));

    std::atomic<int> begun{-1};  // set after the state record names the session
    std::atomic<bool> wrong_owner{false};
    std::atomic<bool> stale_stored{false};
    std::barrier sync(3);

    std::thread beginner([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            make_current(session_of(i));
            begun.store(i);
        }
    });
    std::thread starter([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            const Handle& r = made[i];
            const int owner = index_of(r->owner);
            const int replaced_by = begun.load();  // a session begun before the store started
            SlotStore<Handle> out = slot.store_if_current(state, r->owner, r);
            if (out.stored && replaced_by > owner) stale_stored = true;
            if (out.refused) ++(*out.refused)->disposals;
            if (out.displaced) {
                if (out.displaced->value->owner != out.displaced->session_id) wrong_owner = true;
                if (index_of(out.displaced->session_id) > owner) stale_stored = true;
                ++out.displaced->value->disposals;
            }
        }
    });
    std::thread finisher([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();
            const SessionId which = session_of(i % 3 == 0 && i > 0 ? i - 1 : i);
            if (std::optional<Handle> taken = slot.take_if(which)) {
                if ((*taken)->owner != which) wrong_owner = true;
                ++(*taken)->disposals;
            }
        }
    });
    beginner.join();
    starter.join();
    finisher.join();

    EXPECT_FALSE(wrong_owner.load()) << "a session took or displaced a resource that was not its own";
    EXPECT_FALSE(stale_stored.load()) << "a replaced session's store went into the slot";
    if (auto left = slot.clear()) {
        EXPECT_EQ(left->value->owner, left->session_id);
        ++left->value->disposals;
    }
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(made[i]->disposals.load(), 1) << "round " << i;
}

}  // namespace
}  // namespace qm::coord
