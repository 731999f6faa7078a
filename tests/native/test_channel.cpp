// Channel: FIFO across growth for several element types, the three receive outcomes, the end
// counts (closing, disconnecting, destroying what is left on the dropping thread), wake-ups of
// blocked receivers, the deadline helper, taking one element back out, sends claiming receivers
// that stand ready; MPMC, teardown and claim stress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sync/channel.hpp"

namespace {

using korvane::sync::channel_deadline_after;
using korvane::sync::ChannelClock;
using korvane::sync::ChannelDeadline;
using korvane::sync::make_channel;
using korvane::sync::Received;
using korvane::sync::Receiver;
using korvane::sync::RecvStatus;
using korvane::sync::Sender;

constexpr auto no_deadline = ChannelDeadline{};

// ---- element types sharing the FIFO contract

template <class T>
struct Make;
template <>
struct Make<std::uint64_t> {
    static std::uint64_t of(std::uint64_t i) { return i; }
    static std::uint64_t value(const std::uint64_t& v) { return v; }
};
template <>
struct Make<std::unique_ptr<std::uint64_t>> {
    static std::unique_ptr<std::uint64_t> of(std::uint64_t i) {
        return std::make_unique<std::uint64_t>(i);
    }
    static std::uint64_t value(const std::unique_ptr<std::uint64_t>& v) { return *v; }
};
template <>
struct Make<std::string> {
    // Long enough to live on the heap, so a botched move shows.
    static std::string of(std::uint64_t i) { return std::to_string(i) + std::string(40, 'x'); }
    static std::uint64_t value(const std::string& v) { return std::stoull(v); }
};

template <class T>
class ChannelFifo : public ::testing::Test {};
using ElementTypes = ::testing::Types<std::uint64_t, std::unique_ptr<std::uint64_t>, std::string>;
TYPED_TEST_SUITE(ChannelFifo, ElementTypes);

TYPED_TEST(ChannelFifo, OrderSurvivesGrowthAndWrapAround) {
    auto [tx, rx] = make_channel<TypeParam>();
    std::uint64_t next_in = 0;
    std::uint64_t next_out = 0;
    // Uneven rounds: the ring's head wraps while it grows from 8 to 128 slots.
    for (std::uint64_t round = 1; round <= 12; ++round) {
        for (std::uint64_t i = 0; i < round * 9; ++i) {
            TypeParam v = Make<TypeParam>::of(next_in++);
            ASSERT_TRUE(tx.send(std::move(v)));
        }
        for (std::uint64_t i = 0; i < round * 5; ++i) {
            Received<TypeParam> got = rx.try_recv();
            ASSERT_EQ(got.status, RecvStatus::received);
            ASSERT_EQ(Make<TypeParam>::value(*got.value), next_out++);
        }
    }
    EXPECT_EQ(rx.size(), next_in - next_out);
    while (next_out < next_in) {
        Received<TypeParam> got = rx.recv_until(no_deadline);
        ASSERT_EQ(got.status, RecvStatus::received);
        ASSERT_EQ(Make<TypeParam>::value(*got.value), next_out++);
    }
    EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
}

TYPED_TEST(ChannelFifo, TakeFirstIfTakesTheOldestMatchAndKeepsTheRestInOrder) {
    auto [tx, rx] = make_channel<TypeParam>();
    auto value_is = [](std::uint64_t want) {
        return [want](const TypeParam& v) { return Make<TypeParam>::value(v) == want; };
    };
    // 5 to 12 queued in a full ring of 8 whose head has wrapped past its end.
    for (std::uint64_t i = 0; i < 8; ++i)
        ASSERT_TRUE(tx.send(Make<TypeParam>::of(i)));
    for (std::uint64_t i = 0; i < 5; ++i)
        ASSERT_EQ(rx.try_recv().status, RecvStatus::received);
    for (std::uint64_t i = 8; i < 13; ++i)
        ASSERT_TRUE(tx.send(Make<TypeParam>::of(i)));

    std::vector<std::uint64_t> asked;
    std::optional<TypeParam> even = rx.take_first_if([&](const TypeParam& v) {
        asked.push_back(Make<TypeParam>::value(v));
        return Make<TypeParam>::value(v) % 2 == 0;
    });
    ASSERT_TRUE(even.has_value());
    EXPECT_EQ(Make<TypeParam>::value(*even), 6u);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{5, 6}));  // oldest first, up to the match
    for (std::uint64_t want : {12u, 5u, 9u}) {
        std::optional<TypeParam> got = rx.take_first_if(value_is(want));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(Make<TypeParam>::value(*got), want);
    }
    EXPECT_FALSE(rx.take_first_if(value_is(9)).has_value());  // taken once only
    EXPECT_FALSE(rx.take_first_if(value_is(100)).has_value());
    EXPECT_EQ(rx.size(), 4u);

    // The ring stays sound for later sends that make it grow.
    for (std::uint64_t i = 13; i < 40; ++i)
        ASSERT_TRUE(tx.send(Make<TypeParam>::of(i)));
    std::vector<std::uint64_t> rest;
    for (Received<TypeParam> got = rx.try_recv(); got.status == RecvStatus::received;
         got = rx.try_recv()) {
        rest.push_back(Make<TypeParam>::value(*got.value));
    }
    std::vector<std::uint64_t> expected{7, 8, 10, 11};
    for (std::uint64_t i = 13; i < 40; ++i)
        expected.push_back(i);
    EXPECT_EQ(rest, expected);
}

// ---- a type that reports where and how often it is destroyed

struct Census {
    std::atomic<std::uint64_t> destroyed{0};
    std::atomic<std::uint64_t> order_breaks{0};
    std::atomic<std::uint64_t> last_seq{0};
    std::atomic<std::thread::id> destroyed_on{};
};

class Tracked {
  public:
    Tracked(Census* census, std::uint64_t seq) noexcept : census_(census), seq_(seq) {}
    Tracked(Tracked&& other) noexcept
        : census_(std::exchange(other.census_, nullptr)), seq_(other.seq_) {}
    Tracked& operator=(Tracked&&) = delete;
    ~Tracked() {
        if (census_ == nullptr) return;
        // Oldest first: every destroyed element is newer than the one before.
        if (seq_ < census_->last_seq.exchange(seq_, std::memory_order_relaxed)) {
            census_->order_breaks.fetch_add(1, std::memory_order_relaxed);  // counter only
        }
        census_->destroyed_on.store(std::this_thread::get_id(),
                                    std::memory_order_relaxed);      // likewise
        census_->destroyed.fetch_add(1, std::memory_order_relaxed);  // read after a join
    }
    std::uint64_t seq() const { return seq_; }

  private:
    Census* census_;
    std::uint64_t seq_;
};

// ---- receive outcomes and end counts

TEST(Channel, PastDeadlineAndTryRecvReportTimeoutWhileOpen) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
    auto past = ChannelClock::now() - std::chrono::seconds(1);
    Received<int> got = rx.recv_until(past);
    EXPECT_EQ(got.status, RecvStatus::timeout);
    EXPECT_FALSE(got.value.has_value());
    // A deadline already passed still hands out what is queued.
    ASSERT_TRUE(tx.send(7));
    got = rx.recv_until(past);
    ASSERT_EQ(got.status, RecvStatus::received);
    EXPECT_EQ(*got.value, 7);
}

TEST(Channel, ClosedOnlyOnceTheLastSenderIsGoneAndTheQueueDrained) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> second = tx.clone();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(second.send(2));
    tx.reset();
    EXPECT_FALSE(tx);
    // One sender is left: still open.
    EXPECT_EQ(rx.recv_until(ChannelClock::now()).status, RecvStatus::received);
    EXPECT_EQ(rx.recv_until(ChannelClock::now()).status, RecvStatus::received);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::timeout);
    ASSERT_TRUE(second.send(3));
    second.reset();
    Received<int> got = rx.recv_until(no_deadline);
    ASSERT_EQ(got.status, RecvStatus::received);
    EXPECT_EQ(*got.value, 3);
    EXPECT_EQ(rx.recv_until(no_deadline).status, RecvStatus::closed);
    EXPECT_EQ(rx.recv_until(ChannelClock::now() + std::chrono::hours(1)).status,
              RecvStatus::closed);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(Channel, SendWithoutReceiverFailsAndLeavesTheValueWithTheCaller) {
    auto [tx, rx] = make_channel<std::unique_ptr<int>>();
    Receiver<std::unique_ptr<int>> clone = rx.clone();
    rx.reset();
    auto kept = std::make_unique<int>(5);
    ASSERT_TRUE(tx.send(std::move(kept)));  // a clone still receives
    EXPECT_EQ(kept, nullptr);
    clone.reset();
    auto refused = std::make_unique<int>(6);
    EXPECT_FALSE(tx.send(std::move(refused)));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(*refused, 6);
}

TEST(Channel, LastReceiverDestroysWhatIsQueuedOnItsOwnThreadOldestFirst) {
    Census census;
    auto [tx, rx] = make_channel<Tracked>();
    for (std::uint64_t i = 1; i <= 20; ++i)
        ASSERT_TRUE(tx.send(Tracked(&census, i)));
    Receiver<Tracked> other = rx.clone();
    rx.reset();  // not the last: nothing goes
    EXPECT_EQ(census.destroyed.load(), 0u);
    std::thread::id dropper;
    std::thread t([&, rx = std::move(other)]() mutable {
        dropper = std::this_thread::get_id();
        rx.reset();
    });
    t.join();
    EXPECT_EQ(census.destroyed.load(), 20u);
    EXPECT_EQ(census.order_breaks.load(), 0u);
    EXPECT_EQ(census.destroyed_on.load(), dropper);
    EXPECT_NE(dropper, std::this_thread::get_id());
    EXPECT_FALSE(tx.send(Tracked(&census, 21)));  // the refused element stays with us
    EXPECT_EQ(census.destroyed.load(), 21u);      // ... and went with the temporary
}

// An element whose destruction sends on the same channel: the last receiver must not hold the
// channel's mutex while destroying what was left.
struct SendsOnDestroy {
    Sender<SendsOnDestroy>* tx;
    std::atomic<int>* refused;
    SendsOnDestroy(Sender<SendsOnDestroy>* t, std::atomic<int>* r) noexcept : tx(t), refused(r) {}
    SendsOnDestroy(SendsOnDestroy&& o) noexcept
        : tx(std::exchange(o.tx, nullptr)), refused(o.refused) {}
    ~SendsOnDestroy() {
        if (tx == nullptr) return;
        SendsOnDestroy inner(nullptr, refused);
        if (!tx->send(std::move(inner))) refused->fetch_add(1, std::memory_order_relaxed);
    }
};

TEST(Channel, DestroyingLeftoversMayUseTheChannel) {
    auto [tx, rx] = make_channel<SendsOnDestroy>();
    std::atomic<int> refused{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(tx.send(SendsOnDestroy(&tx, &refused)));
    rx.reset();
    EXPECT_EQ(refused.load(), 3);
}

TEST(Channel, TakeFirstIfHandsOverTheElementAndDestroysNothingElse) {
    Census census;
    auto [tx, rx] = make_channel<Tracked>();
    for (std::uint64_t i = 1; i <= 10; ++i)
        ASSERT_TRUE(tx.send(Tracked(&census, i)));
    {
        std::optional<Tracked> got =
            rx.take_first_if([](const Tracked& t) { return t.seq() == 4; });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->seq(), 4u);
        EXPECT_EQ(census.destroyed.load(), 0u);  // the gap closed by moves alone
    }
    EXPECT_EQ(census.destroyed.load(), 1u);  // it went with the caller's copy
    EXPECT_EQ(rx.size(), 9u);
    rx.reset();
    EXPECT_EQ(census.destroyed.load(), 10u);
}

TEST(Channel, EachElementGoesToExactlyOneClone) {
    auto [tx, rx] = make_channel<int>();
    Receiver<int> a = rx.clone();
    Receiver<int> b = rx.clone();
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(tx.send(int{i}));
    std::vector<int> got;
    for (Receiver<int>* r : {&a, &b, &rx, &b, &a, &rx}) {
        Received<int> one = r->try_recv();
        ASSERT_EQ(one.status, RecvStatus::received);
        got.push_back(*one.value);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(a.try_recv().status, RecvStatus::timeout);
}

// ---- wake-ups

TEST(Channel, BlockedReceiverIsWokenBySend) {
    auto [tx, rx] = make_channel<int>();
    std::atomic<bool> waiting{false};
    Received<int> got{RecvStatus::timeout, std::nullopt};
    std::thread t([&, rx = rx.clone()]() mutable {
        waiting.store(true);
        got = rx.recv_until(no_deadline);
    });
    while (!waiting.load())
        std::this_thread::yield();
    ASSERT_TRUE(tx.send(11));
    t.join();
    ASSERT_EQ(got.status, RecvStatus::received);
    EXPECT_EQ(*got.value, 11);
}

TEST(Channel, BlockedReceiversAreWokenByTheLastSenderLeaving) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    std::atomic<int> closed{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, r = rx.clone(), i]() mutable {
            ChannelDeadline deadline;
            if (i == 0) deadline = ChannelClock::now() + std::chrono::hours(1);
            if (r.recv_until(deadline).status == RecvStatus::closed) closed.fetch_add(1);
        });
    }
    tx.reset();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(closed.load(), 3);
}

TEST(Channel, FutureDeadlineStillReceivesALaterSend) {
    auto [tx, rx] = make_channel<int>();
    Received<int> got{RecvStatus::timeout, std::nullopt};
    std::thread t([&, r = rx.clone()]() mutable {
        got = r.recv_until(ChannelClock::now() + std::chrono::hours(1));
    });
    ASSERT_TRUE(tx.send(3));
    t.join();
    ASSERT_EQ(got.status, RecvStatus::received);
    EXPECT_EQ(*got.value, 3);
}

// ---- receivers standing ready

TEST(Channel, SendsClaimStandingReceiversWhileFewerElementsAreQueued) {
    auto [tx, rx] = make_channel<int>();
    Receiver<int> a = rx.clone();
    Receiver<int> b = rx.clone();
    a.stand();
    b.stand();
    bool claimed = false;
    ASSERT_TRUE(tx.send(1, &claimed));
    EXPECT_TRUE(claimed);
    ASSERT_TRUE(tx.send(2, &claimed));
    EXPECT_TRUE(claimed);
    ASSERT_TRUE(tx.send(3, &claimed));  // both are spoken for
    EXPECT_FALSE(claimed);
    Received<int> got = a.recv_standing_until(no_deadline);
    ASSERT_EQ(got.status, RecvStatus::received);
    EXPECT_EQ(*got.value, 1);
    // [2, 3] queued and one receiver standing: b takes 2.
    ASSERT_TRUE(tx.send(4, &claimed));
    EXPECT_FALSE(claimed);
    // A receive without a stand takes nothing back.
    EXPECT_EQ(*rx.try_recv().value, 2);
    EXPECT_EQ(*rx.recv_until(no_deadline).value, 3);
    ASSERT_TRUE(tx.send(5, &claimed));  // [4, 5], b still standing
    EXPECT_FALSE(claimed);
    EXPECT_EQ(*b.recv_standing_until(no_deadline).value, 4);
}

TEST(Channel, AStandingReceiverThatLeavesEmptyIsClaimedNoMore) {
    auto [tx, rx] = make_channel<int>();
    rx.stand();
    EXPECT_EQ(rx.recv_standing_until(ChannelClock::now()).status, RecvStatus::timeout);
    bool claimed = true;
    ASSERT_TRUE(tx.send(1, &claimed));
    EXPECT_FALSE(claimed);
    // Taking its own element back leaves the count of stands as it was.
    rx.stand();
    EXPECT_EQ(rx.take_first_if([](int v) { return v == 1; }), std::optional<int>(1));
    ASSERT_TRUE(tx.send(2, &claimed));
    EXPECT_TRUE(claimed);
}

TEST(Channel, AReceiverStandsWhileItWaits) {
    auto [tx, rx] = make_channel<int>();
    Received<int> got{RecvStatus::timeout, std::nullopt};
    std::atomic<bool> stood{false};
    std::thread t([&, r = rx.clone()]() mutable {
        r.stand();
        stood.store(true);
        got = r.recv_standing_until(ChannelClock::now() + std::chrono::hours(1));
    });
    while (!stood.load())
        std::this_thread::yield();
    bool claimed = false;
    ASSERT_TRUE(tx.send(9, &claimed));
    EXPECT_TRUE(claimed);
    t.join();
    ASSERT_EQ(got.status, RecvStatus::received);
    EXPECT_EQ(*got.value, 9);
}

// ---- deadlines

TEST(ChannelDeadlineAfter, AddsSecondsAndNanos) {
    const auto now = ChannelClock::now();
    EXPECT_EQ(channel_deadline_after(now, 0, 0), now);
    EXPECT_EQ(channel_deadline_after(now, 3, 250),
              now + std::chrono::seconds(3) + std::chrono::nanoseconds(250));
}

TEST(ChannelDeadlineAfter, UnrepresentableSumsMeanNoDeadline) {
    const auto now = ChannelClock::now();
    EXPECT_FALSE(channel_deadline_after(now, std::numeric_limits<std::uint64_t>::max(), 0));
    EXPECT_FALSE(channel_deadline_after(now, std::uint64_t{1} << 63, 0));
    // At the edge: the largest whole-second count that fits, and one more.
    const auto room = ChannelClock::time_point::max() - now;
    const auto fits =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count());
    ASSERT_TRUE(channel_deadline_after(now, fits, 0));
    EXPECT_GE(*channel_deadline_after(now, fits, 0), now);
    EXPECT_FALSE(channel_deadline_after(now, fits + 1, 0));
    EXPECT_FALSE(channel_deadline_after(ChannelClock::time_point::max(), 0, 1));
}

// ---- stress

struct Item {
    std::uint32_t producer;
    std::uint32_t seq;
};

// Producers and consumers at once; consumers wait with short deadlines and swap their end for a
// fresh clone now and then. Every item arrives exactly once and each producer's items arrive in
// order at every consumer; the end of the producers closes the channel for all.
TEST(ChannelStress, ManyProducersManyConsumersEachItemOnce) {
    constexpr std::uint32_t producers = 4;
    constexpr std::uint32_t consumers = 4;
    constexpr std::uint32_t per_producer = 20000;
    auto [tx, rx] = make_channel<Item>();
    std::vector<std::atomic<std::uint8_t>> seen(producers * per_producer);
    std::atomic<std::uint64_t> order_breaks{0};
    std::atomic<std::uint64_t> duplicates{0};

    std::vector<std::thread> threads;
    for (std::uint32_t c = 0; c < consumers; ++c) {
        threads.emplace_back([&, r = rx.clone()]() mutable {
            std::vector<std::int64_t> last(producers, -1);
            for (std::uint64_t n = 0;; ++n) {
                if (n % 997 == 0) r = r.clone();  // the old end goes, a new one comes
                auto got = r.recv_until(ChannelClock::now() + std::chrono::milliseconds(2));
                if (got.status == RecvStatus::closed) break;
                if (got.status == RecvStatus::timeout) continue;
                const Item item = *got.value;
                if (static_cast<std::int64_t>(item.seq) <= last[item.producer]) {
                    order_breaks.fetch_add(1, std::memory_order_relaxed);  // counter only
                }
                last[item.producer] = item.seq;
                // relaxed: the flags are read after the joins.
                if (seen[item.producer * per_producer + item.seq].fetch_add(
                        1, std::memory_order_relaxed) != 0) {
                    duplicates.fetch_add(1, std::memory_order_relaxed);  // counter only
                }
            }
        });
    }
    rx.reset();
    for (std::uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, s = tx.clone(), p]() mutable {
            for (std::uint32_t i = 0; i < per_producer; ++i)
                ASSERT_TRUE(s.send(Item{p, i}));
        });
    }
    tx.reset();  // the producers' clones keep the channel open until they finish
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(order_breaks.load(), 0u);
    EXPECT_EQ(duplicates.load(), 0u);
    std::uint64_t missing = 0;
    for (auto& flag : seen)
        missing += flag.load(std::memory_order_relaxed) == 0;
    EXPECT_EQ(missing, 0u);
}

// Senders that take some of their own elements back at once, as receivers compete for them:
// every element goes exactly once, to a receiver or back to its sender.
TEST(ChannelStress, TakingBackRacesReceiversAndEachElementGoesOnce) {
    constexpr std::uint32_t senders = 3;
    constexpr std::uint32_t receivers = 3;
    constexpr std::uint32_t per_sender = 20000;
    auto [tx, rx] = make_channel<Item>();
    std::vector<std::atomic<std::uint8_t>> seen(senders * per_sender);
    auto mark = [&](const Item& item) {
        // relaxed: the flags are read after the joins.
        seen[item.producer * per_sender + item.seq].fetch_add(1, std::memory_order_relaxed);
    };
    std::vector<std::thread> threads;
    for (std::uint32_t c = 0; c < receivers; ++c) {
        threads.emplace_back([&, r = rx.clone()]() mutable {
            for (;;) {
                auto got = r.recv_until(ChannelClock::now() + std::chrono::milliseconds(2));
                if (got.status == RecvStatus::closed) break;
                if (got.status == RecvStatus::received) mark(*got.value);
            }
        });
    }
    for (std::uint32_t p = 0; p < senders; ++p) {
        threads.emplace_back([&, s = tx.clone(), r = rx.clone(), p]() mutable {
            for (std::uint32_t i = 0; i < per_sender; ++i) {
                ASSERT_TRUE(s.send(Item{p, i}));
                if (i % 2 != 0) continue;
                std::optional<Item> back = r.take_first_if(
                    [&](const Item& item) { return item.producer == p && item.seq == i; });
                if (back) mark(*back);
            }
        });
    }
    rx.reset();
    tx.reset();  // the senders' clones keep the channel open until they finish
    for (auto& t : threads)
        t.join();
    std::uint64_t wrong = 0;
    for (auto& flag : seen)
        wrong += flag.load(std::memory_order_relaxed) != 1;
    EXPECT_EQ(wrong, 0u);
}

// Rounds in which receivers stand, take what comes and leave for good once they find the queue
// empty, while senders send, taking some of their unclaimed elements back: once every receiver
// has left, no claimed element is still queued, and every element goes exactly once.
TEST(ChannelStress, EveryClaimedElementIsTakenByAReceiverThatStood) {
    constexpr int rounds = 2000;
    constexpr std::uint32_t senders = 2;
    constexpr std::uint32_t receivers = 2;
    constexpr std::uint32_t per_sender = 20;
    std::uint64_t claimed_left = 0;
    std::uint64_t wrong = 0;
    std::uint64_t claims_made = 0;
    for (int round = 0; round < rounds; ++round) {
        auto [tx, rx] = make_channel<Item>();
        std::vector<std::atomic<std::uint8_t>> seen(senders * per_sender);
        std::vector<std::atomic<std::uint8_t>> claims(senders * per_sender);
        auto index = [&](const Item& item) { return item.producer * per_sender + item.seq; };
        std::vector<std::thread> threads;
        // The senders start once every receiver stands, so that each round
        // meets standing receivers however slowly the threads come up; after
        // their first element (or the channel's close) the receivers leave
        // soon after a lull.
        std::atomic<std::uint32_t> standing{0};
        for (std::uint32_t c = 0; c < receivers; ++c) {
            threads.emplace_back([&, r = rx.clone()]() mutable {
                auto patience = std::chrono::microseconds(30'000'000);
                for (;;) {
                    r.stand();
                    // release: pairs with the senders' acquire load below.
                    if (patience.count() > 20) standing.fetch_add(1, std::memory_order_release);
                    auto got = r.recv_standing_until(ChannelClock::now() + patience);
                    patience = std::chrono::microseconds(20);
                    if (got.status != RecvStatus::received) break;
                    // relaxed, every flag: read after the joins.
                    seen[index(*got.value)].fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        for (std::uint32_t p = 0; p < senders; ++p) {
            threads.emplace_back([&, s = tx.clone(), r = rx.clone(), p]() mutable {
                // acquire: pairs with the receivers' release increments.
                while (standing.load(std::memory_order_acquire) < receivers)
                    std::this_thread::yield();
                for (std::uint32_t i = 0; i < per_sender; ++i) {
                    bool claimed = false;
                    ASSERT_TRUE(s.send(Item{p, i}, &claimed));
                    if (claimed) {
                        claims[p * per_sender + i].store(1, std::memory_order_relaxed);
                    } else if (i % 2 == 0) {
                        std::optional<Item> back = r.take_first_if(
                            [&](const Item& item) { return item.producer == p && item.seq == i; });
                        if (back) seen[index(*back)].fetch_add(1, std::memory_order_relaxed);
                    }
                }
            });
        }
        // The senders' own clones are the last: a receiver still waiting for
        // its first element is told the channel closed once they are done.
        tx.reset();
        for (auto& t : threads)
            t.join();
        for (Received<Item> got = rx.try_recv(); got.status == RecvStatus::received;
             got = rx.try_recv()) {
            claimed_left += claims[index(*got.value)].load(std::memory_order_relaxed);
            seen[index(*got.value)].fetch_add(1, std::memory_order_relaxed);
        }
        for (std::size_t k = 0; k < seen.size(); ++k) {
            wrong += seen[k].load(std::memory_order_relaxed) != 1;
            claims_made += claims[k].load(std::memory_order_relaxed);
        }
    }
    EXPECT_GE(claims_made, std::uint64_t{rounds});  // each round met standing receivers
    EXPECT_EQ(claimed_left, 0u);
    EXPECT_EQ(wrong, 0u);
}

// Receivers leave while senders keep sending: every element is received, refused back to its
// sender or destroyed with the last receiver, exactly once, and nothing outlives the channel.
TEST(ChannelStress, ReceiversLeavingWhileSendersSendAccountForEveryElement) {
    constexpr int rounds = 200;
    constexpr int senders = 3;
    constexpr int receivers = 3;
    for (int round = 0; round < rounds; ++round) {
        Census census;
        std::atomic<std::uint64_t> made{0};
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> refused{0};
        std::vector<std::thread> threads;
        {
            auto [tx, rx] = make_channel<Tracked>();
            for (int s = 0; s < senders; ++s) {
                threads.emplace_back([&, snd = tx.clone()]() mutable {
                    for (;;) {
                        made.fetch_add(1, std::memory_order_relaxed);  // read after the joins
                        Tracked counted(&census, 0);
                        if (!snd.send(std::move(counted))) {
                            refused.fetch_add(1, std::memory_order_relaxed);  // likewise
                            break;  // `counted` is still ours and goes here
                        }
                    }
                });
            }
            for (int r = 0; r < receivers; ++r) {
                threads.emplace_back([&, rcv = rx.clone(), r]() mutable {
                    for (int i = 0; i < 50 * (r + 1); ++i) {
                        auto got = rcv.try_recv();
                        if (got.status == RecvStatus::received) {
                            received.fetch_add(1, std::memory_order_relaxed);  // likewise
                        }
                    }
                    rcv.reset();  // one of these may be the last and destroy the rest
                });
            }
            rx.reset();
        }
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(refused.load(), static_cast<std::uint64_t>(senders));
        ASSERT_EQ(census.destroyed.load(), made.load());
        ASSERT_LE(received.load(), made.load() - refused.load());
    }
}

}  // namespace
