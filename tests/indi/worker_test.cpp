// The INDI driver's workers: jobs run in order on one thread, and a stopped
// worker runs what it holds and takes nothing new, so that a job that posts
// its own sequel (the guide poll) ends with the worker instead of posting to
// one that is gone. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "loop_bridge.h"

namespace corva::indi {
namespace {

TEST(Worker, RunsTheJobsOfSeveralThreadsEachInTheOrderPosted) {
  std::vector<int> seen;  // touched by the worker's thread only
  {
    Worker worker;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&worker, &seen, t] {
        for (int i = 0; i < 100; ++i) {
          EXPECT_TRUE(worker.Post([&seen, t, i] { seen.push_back(t * 1000 + i); }));
        }
      });
    }
    for (std::thread& p : posters) p.join();
    worker.Stop();
  }
  ASSERT_EQ(seen.size(), 400u);
  std::vector<int> last(4, -1);
  for (const int v : seen) {
    EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]) << v;
    last[static_cast<std::size_t>(v / 1000)] = v % 1000;
  }
}

// A job that posts itself again, as the guide poll does, stops with the
// worker; posts after the stop are refused, from any thread.
TEST(Worker, AStoppedWorkerRunsWhatItHoldsAndRefusesMore) {
  Worker worker;
  std::atomic<int> polls{0};
  std::atomic<bool> refused{false};
  std::function<void()> poll = [&] {
    ++polls;
    std::this_thread::yield();
    if (!worker.Post(poll)) refused = true;
  };
  ASSERT_TRUE(worker.Post(poll));
  while (polls.load() < 50) std::this_thread::yield();
  std::thread other([&] { worker.Stop(); });
  other.join();
  EXPECT_TRUE(refused.load());
  EXPECT_FALSE(worker.Post([] { ADD_FAILURE() << "ran after the stop"; }));
  worker.Stop();  // a second stop changes nothing
}

}  // namespace
}  // namespace corva::indi
