// Request heads as the transport holds them: their fields in one block of
// about the size they took on the wire, and the budget that all heads of
// the server share, with a share for each peer address.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "http/transport/head_budget.hpp"

namespace ruk::http {
namespace {

constexpr std::size_t KiB = 1024;

TEST(RequestHeadFields, AreFoundAsSentWhateverTheirLength) {
  const std::string long_value(300, 'v');      // its length takes two bytes
  const std::string longer_value(20000, 'w');  // and this one three
  Headers h;
  h.add("Host", "studio");
  h.add("x-long", long_value);
  h.add("Authorization", "Bearer t");
  h.add("x-longer", longer_value);
  h.add("authorization", "Bearer second");
  h.add("x-empty", "");
  h.add("x-bytes", "caf\xc3\xa9");

  EXPECT_EQ(h.first("host"), "studio");
  EXPECT_EQ(h.first("X-LONG"), long_value);
  EXPECT_EQ(h.first("x-longer"), longer_value);
  EXPECT_EQ(h.first("authorization"), "Bearer t") << "the first of two";
  EXPECT_EQ(h.first("x-empty"), "");
  EXPECT_EQ(h.first("x-missing"), std::nullopt);
  EXPECT_EQ(h.visible("x-bytes"), std::nullopt) << "not visible ASCII";
  EXPECT_EQ(h.visible("host"), "studio");

  const auto all = h.all();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].name, "Host");
  EXPECT_EQ(all[3].value, longer_value);
  EXPECT_EQ(all[6].value, "caf\xc3\xa9");
  EXPECT_TRUE(Headers().empty());
}

TEST(RequestHeadFields, HoldAboutWhatTheyTookOnTheWire) {
  // 4,000 one-letter fields: 16,000 bytes as "a:\r\n" lines, held as a
  // vector of string pairs in some 260 KB.
  Headers gathered;
  for (int i = 0; i < 4000; ++i) gathered.add("a", "");
  const Headers kept = gathered;
  EXPECT_LE(kept.held_bytes(), 4000u * 3 + 64);
  EXPECT_EQ(kept.all().size(), 4000u);

  // A few short fields live inside the object.
  Headers small;
  small.add("a", "b");
  const Headers small_kept = small;
  EXPECT_EQ(small_kept.held_bytes(), 0u);

  // The gathering block is kept for the next head only while it is small.
  gathered.clear(1024);
  EXPECT_TRUE(gathered.empty());
  EXPECT_EQ(gathered.held_bytes(), 0u);
  Headers few;
  few.add("host", std::string(100, 'h'));
  const std::size_t block = few.held_bytes();
  few.clear(1024);
  EXPECT_EQ(few.held_bytes(), block);
  few.add("x", "y");
  EXPECT_EQ(few.first("x"), "y");
  EXPECT_EQ(few.first("host"), std::nullopt);
}

// 64 KiB in all, a peer's heads beyond its first at most a quarter of it,
// and `lone_room` past it for a peer that holds none.
std::shared_ptr<HeadBudget> small_budget(std::size_t lone_room) {
  return std::make_shared<HeadBudget>(
      HeadBudget::Sizes{.total = 64 * KiB, .peer_parts = 4, .lone_room = lone_room});
}

TEST(HeadBudget, APeerHoldsItsShareBeyondItsFirstHeadAndANewPeerGetsIn) {
  auto budget = small_budget(16 * KiB);
  std::vector<std::shared_ptr<HeadBudget::Peer>> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(budget->peer("192.0.2." + std::to_string(i)));
  EXPECT_EQ(budget->peer("192.0.2.0"), peers[0]) << "one record per address";

  // A peer's first head may be larger than its share; beyond it, its heads
  // take at most 16 KiB.
  EXPECT_TRUE(budget->try_take(*peers[0], 20 * KiB));
  EXPECT_FALSE(budget->try_take(*peers[0], 1));
  EXPECT_TRUE(budget->try_take(*peers[1], 8 * KiB));
  EXPECT_TRUE(budget->try_take(*peers[1], 8 * KiB));
  EXPECT_FALSE(budget->try_take(*peers[1], 1));
  // Others fill the budget...
  EXPECT_TRUE(budget->try_take(*peers[2], 16 * KiB));
  EXPECT_TRUE(budget->try_take(*peers[3], 12 * KiB));
  EXPECT_FALSE(budget->try_take(*peers[3], 1)) << "within its share, past the budget";
  EXPECT_EQ(budget->in_use(), 64 * KiB);
  // ...yet a peer that holds none gets in, up to the room kept for that.
  EXPECT_TRUE(budget->try_take(*peers[4], 10 * KiB));
  EXPECT_FALSE(budget->try_take(*peers[4], 1)) << "its second head";
  EXPECT_FALSE(budget->try_take(*peers[5], 7 * KiB)) << "past the room kept";
  EXPECT_TRUE(budget->try_take(*peers[5], 6 * KiB));
  EXPECT_EQ(budget->in_use(), 80 * KiB);

  const std::size_t held[] = {20 * KiB, 16 * KiB, 16 * KiB, 12 * KiB, 10 * KiB, 6 * KiB};
  for (int i = 0; i < 6; ++i) budget->give_back(*peers[i], held[i]);
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(HeadBudget, WaitingHeadsGetRoomInTurnPastThoseHeldBackByTheirPeersShare) {
  auto budget = small_budget(0);
  std::vector<std::shared_ptr<HeadBudget::Peer>> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(budget->peer("192.0.2." + std::to_string(i)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(budget->try_take(*peers[i], 16 * KiB));
  std::vector<std::string> granted;
  auto note = [&](std::string name) { return [&granted, name] { granted.push_back(name); }; };

  // Peer 0 is at its share; peer 4 waits for room in all, and so does peer
  // 5, behind it.
  auto share = budget->take_or_wait(peers[0], 8 * KiB, note("share"));
  auto first = budget->take_or_wait(peers[4], 20 * KiB, note("first"));
  auto second = budget->take_or_wait(peers[5], 4 * KiB, note("second"));
  ASSERT_TRUE(share && first && second);

  budget->give_back(*peers[1], 16 * KiB);  // 48 in use: the first needs 52
  EXPECT_TRUE(granted.empty());
  budget->give_back(*peers[2], 16 * KiB);  // 32: the first, then the second
  EXPECT_EQ(granted, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(budget->in_use(), 56 * KiB);
  budget->give_back(*peers[0], 16 * KiB);  // peer 0 holds none now
  EXPECT_EQ(granted, (std::vector<std::string>{"first", "second", "share"}));
  EXPECT_FALSE(budget->withdraw(share)) << "granted already: its room is the caller's";

  // A withdrawn waiter is never called, and holds nothing.
  auto gone = budget->take_or_wait(peers[4], 32 * KiB, note("gone"));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(budget->withdraw(gone));
  budget->give_back(*peers[3], 16 * KiB);
  EXPECT_EQ(granted.size(), 3u);
  EXPECT_EQ(budget->in_use(), 32 * KiB);
}

TEST(HeadBudget, ARequestHoldsWhatItsHeadTakesUntilItGoes) {
  auto budget = small_budget(0);
  auto peer = budget->peer("192.0.2.1");
  auto request = std::make_shared<HeldRequest>();
  request->method = "POST";
  request->target = "/api/tasks/" + std::string(40, 't') + "/cancel";
  for (int i = 0; i < 480; ++i) request->headers.add("x", "");
  request->headers = Headers(request->headers);  // as the transport keeps them
  const std::size_t held = held_size(*request);
  // Its fields in about what they took, its target twice (path and query
  // to come), and what a request in progress keeps besides.
  EXPECT_GE(held, limits::kHeldRequestOverhead + 480 * 3 + 2 * request->target.size());
  EXPECT_LE(held, limits::kHeldRequestOverhead + 480 * 3 + 2 * request->target.size() + 256);

  // HTTP/1.1 takes room for the largest head first, then keeps what it read.
  ASSERT_TRUE(budget->try_take(*peer, limits::kMaxHeldHead));
  request->charge = HeadCharge(peer, limits::kMaxHeldHead);
  request->charge.settle(held);
  EXPECT_EQ(budget->in_use(), held);
  request->charge.settle(held + KiB);  // held already: taken whatever the room
  EXPECT_EQ(budget->in_use(), held + KiB);
  request.reset();
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(HeadLease, AConnectionKeepsSpareRoomOnlyWhileTheBudgetHasMuchLeft) {
  auto budget = small_budget(0);
  auto peer = budget->peer("192.0.2.1");
  auto other = budget->peer("192.0.2.2");
  auto lease = std::make_shared<HeadLease>(peer, 2 * KiB, 4 * KiB);

  // A take from the budget brings 2 KiB more, which the next head uses.
  ASSERT_TRUE(lease->try_take(KiB));
  EXPECT_EQ(budget->in_use(), 3 * KiB);
  ASSERT_TRUE(lease->try_take(2 * KiB));
  EXPECT_EQ(budget->in_use(), 3 * KiB);
  // Up to 4 KiB given back is kept; past it, all but 2 KiB goes back.
  lease->give_back(2 * KiB);
  EXPECT_EQ(budget->in_use(), 3 * KiB);
  lease->give_back(KiB);
  EXPECT_EQ(budget->in_use(), 3 * KiB);
  ASSERT_TRUE(lease->try_take(3 * KiB));
  lease->give_back(3 * KiB);
  EXPECT_TRUE(lease->try_take(KiB) && lease->try_take(KiB));
  lease->give_back(KiB);
  lease->give_back(KiB);
  EXPECT_EQ(budget->in_use(), 3 * KiB);
  ASSERT_TRUE(lease->try_take(5 * KiB));
  EXPECT_EQ(budget->in_use(), 7 * KiB) << "2 KiB beyond what it lacked";
  lease->give_back(5 * KiB);
  EXPECT_EQ(budget->in_use(), 2 * KiB) << "7 KiB spare, past 4 KiB";
  // A head given back on another thread goes straight to the budget.
  ASSERT_TRUE(lease->try_take(3 * KiB));
  EXPECT_EQ(budget->in_use(), 5 * KiB);
  std::thread([&] { lease->give_back(3 * KiB); }).join();
  EXPECT_EQ(budget->in_use(), 2 * KiB);
  lease->return_spare();
  EXPECT_EQ(budget->in_use(), 0u);

  // With half the budget taken, nothing is kept spare: the room is every
  // head's.
  ASSERT_TRUE(budget->try_take(*other, 16 * KiB));
  auto third = budget->peer("192.0.2.3");
  ASSERT_TRUE(budget->try_take(*third, 16 * KiB));
  ASSERT_TRUE(lease->try_take(KiB));
  EXPECT_EQ(budget->in_use(), 33 * KiB) << "nothing taken beyond the head";
  lease->give_back(KiB);
  EXPECT_EQ(budget->in_use(), 32 * KiB);
  budget->give_back(*third, 16 * KiB);

  // Spare goes back when the connection holds no request, and when it closes.
  ASSERT_TRUE(lease->try_take(KiB));
  lease->give_back(KiB);
  EXPECT_EQ(budget->in_use(), 19 * KiB);
  lease->return_spare();
  EXPECT_EQ(budget->in_use(), 16 * KiB);
  ASSERT_TRUE(lease->try_take(KiB));
  HeadCharge charge(lease, KiB);
  lease->close();
  EXPECT_EQ(budget->in_use(), 17 * KiB) << "the head still held";
  charge.release();
  EXPECT_EQ(budget->in_use(), 16 * KiB);
  budget->give_back(*other, 16 * KiB);
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace ruk::http
