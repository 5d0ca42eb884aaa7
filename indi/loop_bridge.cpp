/*
 * Moves work between threads through locked queues. A job posted to the bridge is queued first,
 * then a byte on a pipe wakes the event loop, which drains the pipe and runs the queued jobs
 * there. A worker instead sleeps on a condition variable and runs its own queue on one thread.
 * Both take a job out under the lock but run it after releasing the lock, so a job can post
 * another without deadlock.
 */
#include "loop_bridge.h"

#include <eventloop.h>
#include <fcntl.h>
#include <unistd.h>

namespace corva::indi {

LoopBridge::LoopBridge() {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    callback_ = addCallback(pipe_[0], &LoopBridge::Wake, this);
  }
}

LoopBridge::~LoopBridge() {
  if (callback_ >= 0) rmCallback(callback_);
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}

void LoopBridge::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  const char byte = 1;
  // A full pipe already holds a wake-up; the jobs are in the queue.
  (void)!write(pipe_[1], &byte, 1);
}

void LoopBridge::Wake(int fd, void* self) {
  char bytes[64];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  static_cast<LoopBridge*>(self)->RunPosted();
}

void LoopBridge::RunPosted() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

// The header declares thread_ last, so the mutex, queue and flag exist before Run can touch them.
Worker::Worker() : thread_([this] { Run(); }) {}

Worker::~Worker() { Stop(); }

void Worker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Worker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

void Worker::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Jobs still queued at a stop are run first; an empty queue here can only mean stopping.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace corva::indi
