#pragma once
// Server-sent events: every published event goes to every subscriber's own bounded queue.
// A subscriber that falls too far behind is dropped (its stream ends; the page reconnects and
// reloads the job).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventHub {
 public:
  static constexpr size_t kMaxSubscribers = 16;
  static constexpr size_t kMaxQueued = 20000;

  struct Subscriber {
    std::deque<std::string> queue;
    bool dropped = false;
  };

  // The event as it goes on the wire: "id: N\nevent: NAME\ndata: DATA\n\n" (DATA has no newline).
  void Publish(const std::string& name, const std::string& data);
  // Null when there are kMaxSubscribers already.
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& s);
  // Waits up to timeoutMs for queued events; returns them joined, or empty. Sets *ended when
  // the subscriber was dropped or the hub is closing.
  std::string Wait(const std::shared_ptr<Subscriber>& s, int timeoutMs, bool* ended);
  // Ends every stream (the station is stopping).
  void Close();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
};
