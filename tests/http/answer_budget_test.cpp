// What built answers may hold while their readers take them: which requests
// are built at once and which wait, and when those start.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/answer_budget.hpp"
#include "http/answers.hpp"
#include "http/router.hpp"
#include "http/transport/connection.hpp"

namespace ruk::http {
namespace {

// Requests entered by name; the builds that started, and the answers held.
struct Entered {
  explicit Entered(AnswerBudget::Sizes sizes) : budget(std::make_shared<AnswerBudget>(sizes)) {}

  void enter(const std::string& peer, const std::string& name) {
    budget->enter(peer, [this, name](std::shared_ptr<AnswerBudget::Build> build) {
      started.push_back(name);
      builds[name] = std::move(build);
    });
  }
  // The build of `name` makes an answer of `bytes`, held until release().
  void answer(const std::string& name, std::size_t bytes) {
    auto build = std::move(builds.at(name));
    builds.erase(name);
    holds[name] = build->hold(bytes);
  }
  void release(const std::string& name) { holds.erase(name); }

  std::shared_ptr<AnswerBudget> budget;
  std::vector<std::string> started;
  std::map<std::string, std::shared_ptr<AnswerBudget::Build>> builds;
  std::map<std::string, std::shared_ptr<void>> holds;
};

using Names = std::vector<std::string>;

TEST(AnswerBudget, APeerAtItsShareWaitsWhileOthersGoOn) {
  Entered e({.total = 1000, .per_peer = 100, .builds = 2});
  for (const char* name : {"a1", "a2", "a3", "a4"}) e.enter("A", name);
  // Two at a time in all, whatever they will hold.
  EXPECT_EQ(e.started, (Names{"a1", "a2"}));
  e.answer("a1", 60);
  EXPECT_EQ(e.started, (Names{"a1", "a2", "a3"}));
  e.answer("a2", 60);
  e.answer("a3", 60);
  // A holds 180 of its 100: a4 waits, another peer does not.
  e.enter("B", "b1");
  EXPECT_EQ(e.started, (Names{"a1", "a2", "a3", "b1"}));
  EXPECT_EQ(e.budget->held(), 180u);
  e.release("a1");
  EXPECT_EQ(e.started.size(), 4u);
  // Below its share once its client has taken enough.
  e.release("a2");
  EXPECT_EQ(e.started, (Names{"a1", "a2", "a3", "b1", "a4"}));
  EXPECT_EQ(e.budget->held(), 60u);
}

TEST(AnswerBudget, PeersWaitingForAPlaceToBuildTakeTurns) {
  Entered e({.total = 1000, .per_peer = 1000, .builds = 1});
  for (const char* name : {"a1", "a2", "a3"}) e.enter("A", name);
  e.enter("B", "b1");
  e.enter("C", "c1");
  e.enter("B", "b2");
  EXPECT_EQ(e.started, (Names{"a1"}));
  // A waited first; then each peer in turn, not all of A's before B's.
  const Names turns = {"a1", "a2", "b1", "c1", "a3", "b2"};
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
    e.answer(turns[i], 1);
    e.release(turns[i]);
  }
  EXPECT_EQ(e.started, turns);
}

TEST(AnswerBudget, AtTheWholeOnlyPeersThatHoldNothingAreBuilt) {
  Entered e({.total = 100, .per_peer = 80, .builds = 4});
  e.enter("A", "a1");
  e.enter("B", "b1");
  e.answer("a1", 70);
  e.answer("b1", 40);
  e.enter("A", "a2");
  e.enter("B", "b2");
  e.enter("C", "c1");
  e.enter("C", "c2");
  // 110 held: A and B wait; C holds nothing and gets one, its second waits
  // behind the first.
  EXPECT_EQ(e.started, (Names{"a1", "b1", "c1"}));
  e.answer("c1", 5);
  EXPECT_EQ(e.started, (Names{"a1", "b1", "c1"}));
  // 45 held: everyone below its share goes on, each peer in its own order.
  e.release("a1");
  EXPECT_EQ(e.started.size(), 6u);
  EXPECT_EQ(Names(e.started.begin(), e.started.begin() + 3), (Names{"a1", "b1", "c1"}));
  for (const char* name : {"a2", "b2", "c2"}) {
    EXPECT_NE(std::find(e.started.begin(), e.started.end(), name), e.started.end()) << name;
  }
}

TEST(AnswerBudget, ABuildThatMakesNoAnswerGivesItsPlaceBack) {
  Entered e({.total = 100, .per_peer = 10, .builds = 1});
  e.enter("A", "a1");
  e.enter("A", "a2");
  e.enter("A", "a3");
  EXPECT_EQ(e.started, (Names{"a1"}));
  // A handler that failed before its answer.
  auto failed = std::move(e.builds.at("a1"));
  e.builds.erase("a1");
  failed.reset();
  EXPECT_EQ(e.started, (Names{"a1", "a2"}));
  // An answer held only until the transport has sent it.
  e.answer("a2", 50);
  EXPECT_EQ(e.started, (Names{"a1", "a2"}));
  e.release("a2");
  EXPECT_EQ(e.started, (Names{"a1", "a2", "a3"}));
  e.answer("a3", 0);
  EXPECT_EQ(e.budget->held(), 0u);
}

// The router builds its large answers through the budget: the answer carries
// the hold, and the next request of that peer waits until it is dropped.
TEST(AnswerBudget, TheRoutersLargeAnswersWaitForTheirPeersRoom) {
  Router router([](std::function<void()> f) { f(); }, {},
                {.total = 1000, .per_peer = 10, .builds = 4});
  router.add(
      "GET", "/api/clients", [](RouteContext&) { return plain_answer(200, std::string(50, 'c')); },
      Execution::kLargeAnswer);
  router.add(
      "GET", "/api/health", [](RouteContext&) { return plain_answer(200, std::string(50, 'h')); },
      Execution::kInline);
  std::vector<Response> answers;
  answers.reserve(8);
  auto ask = [&](const std::string& path, const std::string& peer) {
    auto request = std::make_shared<Request>();
    request->method = "GET";
    request->target = path;
    split_target(*request);
    request->peer_ip = peer;
    router.dispatch(request, [&](Response r) { answers.push_back(std::move(r)); });
  };
  ask("/api/clients", "10.0.0.1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].hold, nullptr);
  ask("/api/clients", "10.0.0.1");
  ask("/api/health", "10.0.0.1");
  ask("/api/clients", "10.0.0.2");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1].hold, nullptr);
  EXPECT_EQ(answers[1].body, std::string(50, 'h'));
  EXPECT_NE(answers[2].hold, nullptr);
  // The first answer sent: the second list of 10.0.0.1 is built.
  answers[0].hold.reset();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3].body, std::string(50, 'c'));
}

// A request whose connection closed while it waited is not built: its turn
// goes to the next.
TEST(AnswerBudget, ARequestWhoseConnectionHasGoneIsNotBuilt) {
  Router router([](std::function<void()> f) { f(); }, {},
                {.total = 1000, .per_peer = 10, .builds = 4});
  int built = 0;
  router.add(
      "GET", "/api/clients",
      [&](RouteContext&) {
        ++built;
        return plain_answer(200, std::string(50, 'c'));
      },
      Execution::kLargeAnswer);
  std::vector<Response> answers;
  answers.reserve(8);
  auto ask = [&](const std::shared_ptr<int>& connection) {
    auto request = std::make_shared<Request>();
    request->method = "GET";
    request->target = "/api/clients";
    split_target(*request);
    request->peer_ip = "10.0.0.1";
    request->connection = connection;
    router.dispatch(request, [&](Response r) { answers.push_back(std::move(r)); });
  };
  auto first = std::make_shared<int>(1), closing = std::make_shared<int>(2),
       third = std::make_shared<int>(3);
  ask(first);
  ask(closing);
  ask(third);
  EXPECT_EQ(built, 1);
  closing.reset();
  answers[0].hold.reset();
  EXPECT_EQ(built, 2);
  ASSERT_EQ(answers.size(), 2u);
}

}  // namespace
}  // namespace ruk::http
