// Test doubles for agent tests: a log that keeps its lines, and a local
// plain-HTTP endpoint answering from a script of replies while keeping what
// it was sent. For agent tests only; both are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sandbox_net.h"
#include "base/mutex.h"
#include "http/testing_server.h"

namespace quarnel::agent::testing {

// Collects log lines under a mutex, so code on other threads can log while a test reads. The
// callback from log() holds a pointer to this object, which must therefore outlive every user of
// it. got() returns a copy that later lines do not change.
class Lines {
 public:
  AgentLog log() {
    return [this](std::string_view l) {
      MutexLock lock(mu_);
      got_.emplace_back(l);
    };
  }
  std::vector<std::string> got() const {
    MutexLock lock(mu_);
    return got_;
  }
  void clear() {
    MutexLock lock(mu_);
    got_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> got_;
};

// Replies are handed out in order, one per request; with two scripted, a third request gets a 500
// with "script ended".
class ScriptedServer {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    http::ServerOptions opts;
    opts.handler = [this](http::ResponseWriter& w, http::Request& r) {
      Reply reply{500, "script ended"};
      {
        // Held while the body is read too, so path, body and reply are taken as one step and
        // paths_[i] and bodies_[i] belong to the same request.
        MutexLock lock(mu_);
        paths_.emplace_back(r.Path());
        Result<std::string> body = r.ReadBody(1 << 20);
        // A body that cannot be read is kept as empty text, so the two lists stay in step.
        bodies_.push_back(body.ok() ? *body : "");
        if (next_ < replies_.size()) reply = replies_[next_++];
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(reply.status);
      (void)w.Write(reply.body);
    };
    server_ = std::make_unique<http::testing::RunningServer>(std::move(opts));
  }
  std::string url(std::string_view path = "") const { return server_->url(path); }
  size_t calls() const {
    MutexLock lock(mu_);
    return paths_.size();
  }
  std::vector<std::string> paths() const {
    MutexLock lock(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() const {
    MutexLock lock(mu_);
    return bodies_;
  }

 private:
  mutable Mutex mu_;
  std::vector<Reply> replies_;
  size_t next_ QUARNEL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> paths_ QUARNEL_GUARDED_BY(mu_), bodies_ QUARNEL_GUARDED_BY(mu_);
  // Declared last, so it is destroyed first, while the mutex and lists its handler uses still
  // exist.
  std::unique_ptr<http::testing::RunningServer> server_;
};

}  // namespace quarnel::agent::testing
