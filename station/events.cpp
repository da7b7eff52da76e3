#include "station/events.h"

#include <algorithm>
#include <chrono>

void EventHub::Publish(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string event = "id: " + std::to_string(nextId_++) + "\nevent: " + name + "\ndata: " + data + "\n\n";
  for (auto& s : subscribers_) {
    if (s->dropped) continue;
    if (s->queue.size() >= kMaxQueued) {
      s->dropped = true;
      s->queue.clear();
      continue;
    }
    s->queue.push_back(event);
  }
  changed_.notify_all();
}

std::shared_ptr<EventHub::Subscriber> EventHub::Subscribe() {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_ || subscribers_.size() >= kMaxSubscribers) return nullptr;
  subscribers_.push_back(std::make_shared<Subscriber>());
  return subscribers_.back();
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& s) {
  std::lock_guard<std::mutex> hold(lock_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
}

std::string EventHub::Wait(const std::shared_ptr<Subscriber>& s, int timeoutMs, bool* ended) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                    [&] { return closed_ || s->dropped || !s->queue.empty(); });
  *ended = closed_ || s->dropped;
  std::string out;
  while (!s->queue.empty()) {
    out += s->queue.front();
    s->queue.pop_front();
  }
  return out;
}

void EventHub::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  closed_ = true;
  changed_.notify_all();
}
