// Background tasks of the aggregator, and the hand-off queue of start-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/log/log.h"

namespace orvik::core::internal {

// TaskGroup runs functions on threads of their own and joins them: finished
// threads when the next task starts, all of them in Wait. No thread is ever
// detached. An exception that escapes a task is logged, never let out: it
// would end the whole gateway.
class TaskGroup {
 public:
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> l(mu_);
    Reap();
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            try {
                              fn();
                            } catch (const std::exception& e) {
                              log::Default().Error("recovered from panic in upstream aggregator task",
                                                   {{"panic", std::string(e.what())}});
                            } catch (...) {
                              log::Default().Error("recovered from panic in upstream aggregator task",
                                                   {{"panic", "unknown exception"}});
                            }
                            done->store(true);
                          }),
                          done});
  }

  // Wait joins every task, also those started while it waits. A task that
  // calls Wait is not waited for by itself.
  void Wait() {
    for (;;) {
      std::list<Task> taken;
      {
        std::lock_guard<std::mutex> l(mu_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          if (it->thread.get_id() == std::this_thread::get_id()) {
            ++it;
          } else {
            taken.splice(taken.end(), tasks_, it++);
          }
        }
      }
      if (taken.empty()) return;
      for (auto& t : taken) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Task> tasks_;
};

// Queue hands values from producers to one consumer.
template <class T>
class Queue {
 public:
  void Push(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  T Pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !items_.empty(); });
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

}  // namespace orvik::core::internal
