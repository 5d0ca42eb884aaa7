// Threads of the driver and the INDI event loop between them.
//
// The event loop runs every INDI callback, timer and property update; it
// never waits for the camera. Camera commands run on workers, each a thread
// that runs its jobs one after the other, and hand their results back to the
// loop through LoopBridge.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corva::indi {

// Runs functions on the INDI event loop, posted from any thread.
class LoopBridge {
 public:
  // Registers the wake-up pipe with the event loop; call on the loop.
  LoopBridge();
  ~LoopBridge();
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  void Post(std::function<void()> job);

 private:
  static void Wake(int fd, void* self);
  void RunPosted();

  int pipe_[2] = {-1, -1};
  int callback_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

// One thread that runs jobs in the order they were posted.
class Worker {
 public:
  Worker();
  // Stops, as Stop does.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues the job; once the worker stops, drops it and returns false (a job
  // that posts its own sequel ends the chain there).
  bool Post(std::function<void()> job);
  // Runs what was posted before, refuses everything posted from now on, and
  // ends the thread. The worker stays valid, refusing, until destroyed.
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corva::indi
