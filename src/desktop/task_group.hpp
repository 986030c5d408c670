#pragma once

// The desktop's tasks (background jobs and status polls): each runs on a
// thread of its own; finished ones are joined when the next one starts, and
// every one is joined when the group ends.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace veraro::desktop {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  void start(std::function<void()> task) {
    std::scoped_lock lock(mu_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }),
                          done});
  }

  void joinAll() {
    std::list<Task> tasks;
    {
      std::scoped_lock lock(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();  // jthread joins
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      it = it->done->load() ? tasks_.erase(it) : std::next(it);
    }
  }
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace veraro::desktop
