// A loopback stand-in of the chat-completions endpoint: answers from a script and records
// every request it gets.
#pragma once
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/json.h"
#include "support/loopback_server.h"

namespace voramo::testing {

class ChatStandIn {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    int delay_ms = 0;  // answer late (a slow service)
    std::map<std::string, std::string> headers;
  };
  struct Received {
    std::string path, authorization, body;
    Json json() const { return json::loads(body, Json()); }
  };

  // A successful answer whose first choice carries `content` (null: no content member).
  static Answer completion(const Json& content) {
    Json message = {{"role", "assistant"}};
    if (!content.is_null()) message["content"] = content;
    Json body = {{"id", "chatcmpl-test"},
                 {"object", "chat.completion"},
                 {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
    return Answer{200, json::dumps(body), 0, {}};
  }
  static Answer error(int status) {
    return Answer{status, R"({"error":{"message":"stand-in failure","type":"server_error"}})", 0, {}};
  }

  ChatStandIn() {
    http_.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::unique_lock lock(mu_);
        received_.push_back({req.path, req.get_header_value("Authorization"), req.body});
        if (!script_.empty()) {
          a = script_.front();
          if (script_.size() > 1) script_.pop_front();
        }
        if (a.delay_ms > 0)
          released_cv_.wait_for(lock, std::chrono::milliseconds(a.delay_ms), [this] { return released_; });
      }
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      res.set_content(a.body, "application/json");
    });
    http_.start();
  }
  ~ChatStandIn() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
    http_.stop();
  }

  std::string base_url() const { return http_.url("/v1"); }
  // The answers in order; the last one repeats.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
    received_.clear();
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  LoopbackServer http_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;  // guarded by mu_
  std::deque<Answer> script_;  // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
};

}  // namespace voramo::testing
