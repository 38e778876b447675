// The memory that bodies read whole may hold together: who gets room, who
// waits and in what order, and how a gathering pipe holds its sender back.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/transport/body_budget.hpp"
#include "http/transport/body_pipe.hpp"

namespace ruk::http {
namespace {

constexpr std::size_t KiB = 1024;

// Room for 70 KiB of large bodies, 10 KiB more for their bytes that come
// unasked, and 20 KiB beyond both for bodies of at most 1 KiB.
BodyBudget::Sizes small_sizes() {
  return BodyBudget::Sizes{.large_bodies = 70 * KiB,
                           .unasked_slack = 10 * KiB,
                           .small_room = 20 * KiB,
                           .small_body = KiB};
}

TEST(BodyBudget, LargeBodiesLeaveTheSmallRoomAndQueueInTurn) {
  BodyBudget budget(small_sizes());
  std::vector<std::string> granted;
  auto note = [&](std::string name) {
    return [&granted, name](std::size_t) { granted.push_back(name); };
  };
  EXPECT_EQ(budget.take_or_wait(60 * KiB, true, note("-")), nullptr);
  auto first = budget.take_or_wait(20 * KiB, true, note("first"));
  ASSERT_NE(first, nullptr);
  // A later large body waits behind the first even where it would fit.
  auto second = budget.take_or_wait(5 * KiB, true, note("second"));
  ASSERT_NE(second, nullptr);
  // A small body passes them, into the room kept for it.
  EXPECT_EQ(budget.take_or_wait(25 * KiB, false, note("-")), nullptr);
  EXPECT_EQ(budget.in_use(), 85 * KiB);

  budget.give_back(25 * KiB);  // 60 in use: the first fits only at 50
  EXPECT_TRUE(granted.empty());
  budget.give_back(20 * KiB);  // 40: the first (20), then the second (5)
  EXPECT_EQ(granted, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(budget.in_use(), 65 * KiB);
  EXPECT_FALSE(budget.withdraw(first));  // granted already: its bytes are the caller's
}

TEST(BodyBudget, AWithdrawnWaiterIsNeverCalledAndLetsThoseBehindIt) {
  BodyBudget budget(small_sizes());
  EXPECT_EQ(budget.take_or_wait(65 * KiB, true, nullptr), nullptr);
  bool first_called = false;
  bool second_called = false;
  auto first = budget.take_or_wait(10 * KiB, true, [&](std::size_t) { first_called = true; });
  auto second = budget.take_or_wait(5 * KiB, true, [&](std::size_t) { second_called = true; });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(budget.withdraw(first));
  EXPECT_FALSE(first_called);
  EXPECT_TRUE(second_called);  // 65 + 5 fits the 70 of large bodies
  EXPECT_EQ(budget.in_use(), 70 * KiB);
}

TEST(BodyBudget, UnaskedBytesCountUpToTheLimitOfTheirKind) {
  BodyBudget budget(small_sizes());
  EXPECT_TRUE(budget.take_unasked(80 * KiB, true));  // large: 70 + 10 of slack
  EXPECT_FALSE(budget.take_unasked(1, true));
  EXPECT_TRUE(budget.take_unasked(20 * KiB, false));  // small: 20 beyond
  EXPECT_FALSE(budget.take_unasked(1, false));
  EXPECT_EQ(budget.in_use(), 100 * KiB);
}

// A pipe gathering a body as a connection feeds it, with what it tells the
// connection: credit to give back (HTTP/2) or that it may read on (HTTP/1.1).
struct Gathering {
  Gathering(std::shared_ptr<BodyBudget> budget, BodyPipe::Flow flow,
            std::optional<std::uint64_t> length) {
    pipe = std::make_shared<BodyPipe>(
        flow, 1024 * KiB, length, [this](std::size_t n) { n == 0 ? ++resumed : credit += n; },
        nullptr, std::move(budget));
    pipe->collect(16 * 1024 * KiB, [this](BodyReader::Whole w) { whole = std::move(w); });
  }
  std::shared_ptr<BodyPipe> pipe;
  std::size_t credit = 0;
  int resumed = 0;
  std::optional<BodyReader::Whole> whole;
};

TEST(BodyBudget, AnHttp2BodyGetsCreditOnceItHasRoomForAllItHasLeft) {
  auto budget = std::make_shared<BodyBudget>(BodyBudget::Sizes{
      .large_bodies = 1024 * KiB, .unasked_slack = 1024 * KiB, .small_room = 0, .small_body = KiB});
  const std::string piece(256 * KiB, 'a');
  Gathering first(budget, BodyPipe::Flow::kReport, 768 * KiB);
  for (int i = 0; i < 3; ++i) first.pipe->push(piece.data(), piece.size());
  EXPECT_EQ(first.credit, 768 * KiB);
  EXPECT_FALSE(first.pipe->waits_for_budget());

  // A second one does not fit beside it: what its window let in unasked is
  // counted, and its sender gets no more credit.
  Gathering second(budget, BodyPipe::Flow::kReport, 512 * KiB);
  EXPECT_TRUE(second.pipe->waits_for_budget());
  second.pipe->push(piece.data(), piece.size());
  EXPECT_EQ(second.credit, 0u);
  EXPECT_EQ(budget->in_use(), 1024 * KiB);

  // The first ends: what it gathered stays counted while its holder keeps
  // the charge; then the second gets its room and the credit it was owed.
  first.pipe->finish();
  ASSERT_TRUE(first.whole);
  EXPECT_FALSE(first.whole->error);
  EXPECT_EQ(first.whole->bytes.size(), 3 * piece.size());
  EXPECT_EQ(second.credit, 0u);
  first.whole.reset();
  EXPECT_EQ(second.credit, 256 * KiB);
  EXPECT_FALSE(second.pipe->waits_for_budget());

  // A failed body's bytes go at once, and with them its count.
  second.pipe->fail(BodyError::kClientGone, "gone");
  ASSERT_TRUE(second.whole);
  EXPECT_TRUE(second.whole->error);
  EXPECT_TRUE(second.whole->bytes.empty());
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, AnHttp1BodyStopsTheReadsUntilItHasRoomAndSmallOnesNeverWait) {
  auto budget = std::make_shared<BodyBudget>(BodyBudget::Sizes{.large_bodies = 448 * KiB,
                                                               .unasked_slack = 128 * KiB,
                                                               .small_room = 64 * KiB,
                                                               .small_body = KiB});
  const std::string piece(50 * KiB, 'b');
  Gathering first(budget, BodyPipe::Flow::kResume, 400 * KiB);
  Gathering second(budget, BodyPipe::Flow::kResume, 128 * KiB);
  // The first read came with the head; the connection reads no more.
  EXPECT_EQ(second.pipe->push(piece.data(), piece.size()), BodyPipe::Push::kFull);
  EXPECT_TRUE(second.pipe->waits_for_budget());

  // A small body asks for nothing and reads on, whatever large ones do.
  Gathering small(budget, BodyPipe::Flow::kResume, 100);
  EXPECT_EQ(small.pipe->push(piece.data(), 100), BodyPipe::Push::kAccepted);
  small.pipe->finish();
  ASSERT_TRUE(small.whole);
  EXPECT_EQ(small.whole->bytes.size(), 100u);

  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(first.pipe->push(piece.data(), piece.size()), BodyPipe::Push::kAccepted);
  }
  first.pipe->finish();
  ASSERT_TRUE(first.whole);
  EXPECT_EQ(first.whole->bytes, std::string(400 * KiB, 'b'));
  EXPECT_EQ(second.resumed, 0);
  first.whole.reset();
  EXPECT_EQ(second.resumed, 1);
  EXPECT_FALSE(second.pipe->waits_for_budget());
  EXPECT_EQ(second.pipe->push(piece.data(), piece.size()), BodyPipe::Push::kAccepted);

  // Bodies done and dropped leave nothing counted.
  second.pipe->finish();
  small.whole.reset();
  second.whole.reset();
  first.pipe.reset();
  second.pipe.reset();
  small.pipe.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, ABodyThatComesUnaskedPastTheSlackIsRefused) {
  auto budget = std::make_shared<BodyBudget>(BodyBudget::Sizes{
      .large_bodies = 128 * KiB, .unasked_slack = 64 * KiB, .small_room = 0, .small_body = KiB});
  const std::string piece(96 * KiB, 'c');
  // Without a length, a body waits for room for all the limit allows.
  Gathering first(budget, BodyPipe::Flow::kReport, std::nullopt);
  Gathering second(budget, BodyPipe::Flow::kReport, std::nullopt);
  EXPECT_EQ(first.pipe->push(piece.data(), piece.size()), BodyPipe::Push::kAccepted);
  EXPECT_EQ(second.pipe->push(piece.data(), piece.size()), BodyPipe::Push::kAccepted);
  EXPECT_EQ(second.pipe->push(piece.data(), piece.size()), BodyPipe::Push::kDropped);
  ASSERT_TRUE(second.whole);
  ASSERT_TRUE(second.whole->error);
  EXPECT_EQ(second.whole->error->text,
            "the server holds too many request bodies to take this one now");
  EXPECT_FALSE(first.whole);
  EXPECT_EQ(budget->in_use(), 96 * KiB);  // the refused body's bytes are gone
}

// Room for 64 KiB of large bodies, 16 KiB more for their bytes that come
// unasked, 16 KiB beyond both for small bodies (of at most 1 KiB), a peer's
// bodies beside another of its own held to a quarter of each, and 4 KiB past
// all that for a small body of a peer that holds no other.
std::shared_ptr<BodyBudget> shared_sizes() {
  return std::make_shared<BodyBudget>(BodyBudget::Sizes{.large_bodies = 64 * KiB,
                                                        .unasked_slack = 16 * KiB,
                                                        .small_room = 16 * KiB,
                                                        .small_body = KiB,
                                                        .peer_parts = 4,
                                                        .lone_room = 4 * KiB});
}

TEST(BodyBudget, APeersBodiesBesideItsFirstAreHeldToItsShare) {
  auto budget = shared_sizes();
  auto a = budget->peer("192.0.2.1");
  auto b = budget->peer("192.0.2.2");
  BodyBudget::Tab a1(a), a2(a), b1(b);
  // A peer's first large body may take more than a quarter of the room.
  EXPECT_EQ(budget->take_or_wait(a1, 40 * KiB, true, nullptr), nullptr);
  // Its second waits for its share, and holds back nobody behind it.
  std::size_t a2_granted = 0;
  auto a2_waits = budget->take_or_wait(a2, 8 * KiB, true, [&](std::size_t n) { a2_granted = n; });
  ASSERT_NE(a2_waits, nullptr);
  EXPECT_EQ(budget->take_or_wait(b1, 16 * KiB, true, nullptr), nullptr);
  // Its bytes that come unasked are refused past its share (80 / 4 KiB).
  EXPECT_FALSE(budget->take_unasked(a2, 1, true));
  EXPECT_EQ(budget->in_use(), 56 * KiB);
  // Its first body gone, the second gets its room.
  budget->give_back(a1, 40 * KiB);
  EXPECT_EQ(a2_granted, 8 * KiB);
  EXPECT_FALSE(budget->withdraw(a2_waits));
  budget->release(a2);
  budget->release(b1);
  EXPECT_EQ(budget->in_use(), 0u);
}

// Bodies without a length come in small before they ask for room for all
// the limit allows: so each of a peer's bodies holds a little when they ask.
TEST(BodyBudget, APeersBodiesThatEachHoldALittleAreGivenRoomOneAtATime) {
  auto budget = shared_sizes();
  auto a = budget->peer("192.0.2.1");
  std::vector<std::unique_ptr<BodyBudget::Tab>> tabs;
  std::vector<std::shared_ptr<BodyBudget::Waiter>> places;
  std::vector<int> granted;
  for (int i = 0; i < 3; ++i) {
    tabs.push_back(std::make_unique<BodyBudget::Tab>(a));
    EXPECT_TRUE(budget->take_unasked(*tabs.back(), KiB, false));
  }
  for (int i = 0; i < 3; ++i) {
    places.push_back(budget->take_or_wait(*tabs[i], 40 * KiB, true,
                                          [&granted, i](std::size_t) { granted.push_back(i); }));
  }
  EXPECT_EQ(places[0], nullptr) << "the first to ask is given its room past the share";
  ASSERT_NE(places[1], nullptr);
  ASSERT_NE(places[2], nullptr);
  EXPECT_FALSE(budget->waits_for_others(*places[1])) << "held back by its own peer";
  budget->release(*tabs[0]);
  EXPECT_EQ(granted, std::vector<int>{1});
  // An ended body's kept bytes no longer hold the others back.
  std::shared_ptr<void> kept = budget->keep(*tabs[1], 20 * KiB);
  budget->release(*tabs[1]);
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  kept.reset();
  budget->release(*tabs[2]);
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, ASmallBodyOfAPeerHoldingNoOtherIsTakenPastEveryLimit) {
  auto budget = shared_sizes();
  std::vector<std::shared_ptr<BodyBudget::Peer>> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(budget->peer("192.0.2." + std::to_string(i)));
  std::vector<std::unique_ptr<BodyBudget::Tab>> tabs;
  auto tab = [&](int peer) {
    tabs.push_back(std::make_unique<BodyBudget::Tab>(peers[peer]));
    return tabs.back().get();
  };
  // All the room of large bodies, their slack and that of small bodies.
  EXPECT_EQ(budget->take_or_wait(*tab(0), 64 * KiB, true, nullptr), nullptr);
  EXPECT_TRUE(budget->take_unasked(*tab(1), 16 * KiB, true));
  EXPECT_TRUE(budget->take_unasked(*tab(2), 16 * KiB, false));
  EXPECT_EQ(budget->in_use(), 96 * KiB);

  // A small body of a peer that holds none is taken; its second is not.
  BodyBudget::Tab* first = tab(3);
  EXPECT_TRUE(budget->take_unasked(*first, KiB, false));
  EXPECT_FALSE(budget->take_unasked(*tab(3), 1, false));
  // Bytes it keeps after its end count as another body of that peer.
  std::shared_ptr<void> kept = budget->keep(*first, KiB);
  EXPECT_FALSE(budget->take_unasked(*tab(3), 1, false));
  kept.reset();
  EXPECT_TRUE(budget->take_unasked(*tab(3), KiB, false));
  // Such bodies of all peers go up to the room kept for them.
  EXPECT_TRUE(budget->take_unasked(*tab(4), 3 * KiB, false));
  EXPECT_FALSE(budget->take_unasked(*tab(5), 1, false));
  EXPECT_EQ(budget->in_use(), 100 * KiB);
  for (auto& t : tabs) budget->release(*t);
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(BodyBudget, ABodyWaitingForRoomWaitsForLessAsItsBytesComeUnasked) {
  auto budget = shared_sizes();
  auto a = budget->peer("192.0.2.1");
  auto b = budget->peer("192.0.2.2");
  BodyBudget::Tab holder(a), waiting(b);
  EXPECT_EQ(budget->take_or_wait(holder, 48 * KiB, true, nullptr), nullptr);
  std::size_t granted = 0;
  auto place = budget->take_or_wait(waiting, 30 * KiB, true, [&](std::size_t n) { granted = n; });
  ASSERT_NE(place, nullptr);
  // 10 KiB come within the sender's window: 20 KiB more will do.
  EXPECT_TRUE(budget->take_unasked(waiting, 10 * KiB, true));
  budget->give_back(holder, 14 * KiB);  // 34 + 10 + 20 fit the 64
  EXPECT_EQ(granted, 20 * KiB);
  budget->release(holder);
  budget->release(waiting);
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace ruk::http
