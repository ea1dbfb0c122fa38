// The round trips of the window model's fresh readings: a reading is only
// ever answered by a question sent after it began, readings that began
// before one went out share it, and a replaced connection answers nobody
// still waiting. Each question here is answered (or fails) when the test
// says, so every interleaving below is the one written, not a lucky one.
#include "platform/x11/X11WindowModelSyncs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vellora::x11 {
namespace {

// A connection whose questions the test answers one by one.
class Questions {
 public:
  struct Question {
    SharedRoundTrips::Connection on;
    std::promise<bool> answer;  // set by the test
    std::promise<void> sent;    // set when it went out
    std::shared_future<bool> got;
    std::future<void> sentSeen;
  };

  SharedRoundTrips::Ask ask() {
    return [this](SharedRoundTrips::Connection on) {
      std::scoped_lock hold(lock_);
      auto& q = *asked_.at(count_++);
      q.on = on;
      q.sent.set_value();
      auto answer = q.got;
      return std::function<bool()>([answer] { return answer.get(); });
    };
  }

  // The n-th question (from 0) that will be asked.
  Question& operator[](std::size_t n) { return *asked_.at(n); }
  std::size_t count() {
    std::scoped_lock hold(lock_);
    return count_;
  }

  // Whether the n-th question went out; a reading that wrongly takes
  // another's answer leaves its own unasked.
  bool sent(std::size_t n) {
    return asked_.at(n)->sentSeen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

  // Answers every question not answered yet, so no reading is left
  // waiting when a test stops early.
  void answerTheRest() {
    for (auto& q : asked_)
      if (q->got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) q->answer.set_value(false);
  }

  explicit Questions(std::size_t most) {
    for (std::size_t i = 0; i < most; ++i) {
      auto q = std::make_unique<Question>();
      q->got = q->answer.get_future().share();
      q->sentSeen = q->sent.get_future();
      asked_.push_back(std::move(q));
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Question>> asked_;
  std::size_t count_ = 0;
};

int connectionA = 0, connectionB = 1;
SharedRoundTrips::Connection a = &connectionA, b = &connectionB;

// Readings on threads of their own; when the test ends, early or not, the
// questions still open are answered and the readings waited for.
class Readings {
 public:
  Readings(SharedRoundTrips& trips, Questions& questions) : trips_(trips), questions_(questions) {}
  ~Readings() {
    questions_.answerTheRest();
    for (auto& t : threads_) t.join();
  }

  std::shared_future<SharedRoundTrips::Connection> begun(std::uint64_t begun) {
    auto result = std::make_shared<std::promise<SharedRoundTrips::Connection>>();
    auto done = result->get_future().share();
    threads_.emplace_back(
        [this, begun, result, ask = questions_.ask()] { result->set_value(trips_.answerSince(begun, ask)); });
    return done;
  }

 private:
  SharedRoundTrips& trips_;
  Questions& questions_;
  std::vector<std::thread> threads_;
};

TEST(SharedRoundTrips, AReadingTakesOnlyAQuestionSentAfterItBeganAndSharesIt) {
  SharedRoundTrips trips;
  trips.use(a);
  Questions questions(3);
  Readings readings(trips, questions);

  // First: a question on its way.
  auto first = readings.begun(trips.begin());
  ASSERT_TRUE(questions.sent(0));
  // Began after it went out: it will not do for either of these. The
  // second asks anew at once; the third began before that question went
  // out and rides it.
  const std::uint64_t thirdBegun = trips.begin();
  auto second = readings.begun(trips.begin());
  ASSERT_TRUE(questions.sent(1)) << "the reading took an answer to a question sent before it began";
  auto third = readings.begun(thirdBegun);

  // The first question fails: whoever took it for theirs would say so.
  questions[0].answer.set_value(false);
  EXPECT_EQ(first.get(), nullptr);
  questions[1].answer.set_value(true);
  EXPECT_EQ(second.get(), a);
  EXPECT_EQ(third.get(), a);
  EXPECT_EQ(questions.count(), 2u) << "the third reading asked again where one sent after it began was on its way";
  EXPECT_EQ(questions[1].on, a);

  // Nothing on its way: a reading asks at once.
  auto fourth = readings.begun(trips.begin());
  ASSERT_TRUE(questions.sent(2));
  questions[2].answer.set_value(true);
  EXPECT_EQ(fourth.get(), a);
}

TEST(SharedRoundTrips, AReplacedConnectionAnswersNobodyStillWaitingAndTheNextAsksOnTheNewOne) {
  SharedRoundTrips trips;
  Questions questions(3);
  Readings readings(trips, questions);
  EXPECT_EQ(trips.answerSince(trips.begin(), questions.ask()), nullptr) << "answered without a connection";
  EXPECT_EQ(questions.count(), 0u);

  trips.use(a);
  const std::uint64_t riderBegun = trips.begin();
  auto owner = readings.begun(trips.begin());
  ASSERT_TRUE(questions.sent(0));
  auto rider = readings.begun(riderBegun);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (trips.riders() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(trips.riders(), 1u) << "a reading begun before the question went out did not wait for it";
  trips.use(b);
  EXPECT_EQ(rider.get(), nullptr) << "a question on the replaced connection answered a reading";

  // One that began before the question on the old connection went out
  // asks on the new one rather than waiting for the old.
  auto late = readings.begun(riderBegun);
  ASSERT_TRUE(questions.sent(1)) << "the reading took an answer to a question sent before it began";
  EXPECT_EQ(questions[1].on, b);
  questions[1].answer.set_value(true);
  EXPECT_EQ(late.get(), b);

  // The old one's owner learns its own answer; the model then finds it is
  // not the connection in use.
  questions[0].answer.set_value(true);
  EXPECT_EQ(owner.get(), a);
}

}  // namespace
}  // namespace vellora::x11
