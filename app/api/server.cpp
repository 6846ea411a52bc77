#include "app/api/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/base/storage_errors.h"
#include "app/api/frame.h"
#include "app/api/read_cache.h"
#include "app/base/models.h"
#include "app/sources/provider.h"
#include "app/records/recovery.h"
#include "app/inbox/schedule.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace voramo::api {

namespace {

constexpr const char* kNotFound = "ページまたは API が見つかりません";

// Set by the pre-routing hook and read by the post-routing hook on the same worker thread.
thread_local std::chrono::steady_clock::time_point t_started;
thread_local bool t_skip_timing = false;
// Set by handle() when the team's database did not answer.
thread_local bool t_team_unreachable = false;

const logging::Logger& log() { return logging::get_logger("api"); }

void write_reply(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v.c_str());
  res.set_content(r.body, r.content_type.c_str());
}

void write_detail(httplib::Response& res, int status, const Json& detail, const std::string& code = "") {
  Json body = Json::object();
  body["detail"] = detail;
  if (!code.empty()) body["code"] = code;
  write_reply(res, Reply::json(body, status));
}

// "/api/x/{id}/y" -> "/api/x/([^/]+)/y" plus the parameter names.
std::pair<std::string, std::vector<std::string>> to_pattern(const std::string& path) {
  std::string pattern;
  std::vector<std::string> names;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      const size_t end = path.find('}', i);
      names.push_back(path.substr(i + 1, end - i - 1));
      pattern += "([^/]+)";
      i = end;
    } else if (std::string(".+*?()[]^$|\\").find(path[i]) != std::string::npos) {
      pattern += '\\';
      pattern += path[i];
    } else {
      pattern += path[i];
    }
  }
  return {pattern, names};
}

// One request through one route: body validation, the handler, and every failure turned into
// its answer. Shared by the HTTP server and the in-process calls of the command-line tool.
Reply handle(const Route& route, const std::vector<std::string>& names, const httplib::Request& req) {
  // Requests that change something may read before they write; see models::WriteIntent.
  std::optional<models::WriteIntent> writes;
  if (req.method != "GET" && req.method != "HEAD") writes.emplace();
  t_team_unreachable = false;
  auto detail = [](int status, const Json& d, const std::string& code = "") {
    Json body = Json::object();
    body["detail"] = d;
    if (!code.empty()) body["code"] = code;
    return Reply::json(body, status);
  };
  try {
    Request r{req, req.method, req.path, {}, Json::object()};
    for (size_t i = 0; i < names.size() && i + 1 < req.matches.size(); ++i)
      r.path_params[names[i]] = req.matches[i + 1].str();
    if (route.body) {
      r.body = route.body->validate(validation::parse_body(req.body, route.body_required));
    }
    return route.handler(r);
  } catch (const ApiError& e) {
    return detail(e.status(), e.detail(), e.code());
  } catch (const ValidationError& e) {
    return detail(422, e.entries());
  } catch (const std::exception& e) {
    log().exception(text::format("未処理エラー: %s %s", req.method, req.path), e);
    t_skip_timing = true;
    // A database that takes no writes is the user's to mend: say what to do, not the error kind.
    if (auto storage = storage_failure(e)) {
      t_team_unreachable = storage->code == TEAM_DATABASE_UNREACHABLE_CODE;
      return detail(storage->status, storage->text, storage->code);
    }
    return detail(500, "サーバ内部エラー: " + error_kind(e));
  } catch (...) {
    log().error("未処理エラー: %s %s", req.method, req.path);
    t_skip_timing = true;
    return detail(500, std::string("サーバ内部エラー: unknown"));
  }
}

// Answers that only read are worked on a few at a time, in the order they came. Every open
// window, tab or script keeps a worker of its own; were all of them let onto two cores at once,
// each answer would take as long as all of them together, and a person's change (which waits for
// the writers' turn, held meanwhile by a writer the readers crowd out) most of all. Changes and
// the background jobs pass by the gate.
class ReadGate {
 public:
  explicit ReadGate(unsigned slots) : free_(slots) {}
  void enter() {
    std::unique_lock lock(mu_);
    const unsigned long long ticket = next_++;
    moved_.wait(lock, [&] { return free_ > 0 && serving_ == ticket; });
    --free_;
    ++serving_;
    moved_.notify_all();  // the next in line may fit too
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    moved_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable moved_;
  unsigned free_;
  unsigned long long next_ = 0, serving_ = 0;  // tickets handed out, and the first not yet let in
};

ReadGate& read_gate() {
  static ReadGate gate(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return gate;
}

// One answer of a read: its path and its query, the query's names in order.
std::string copy_key(const httplib::Request& req) {
  std::string key = req.path;
  char sep = '?';
  for (const auto& [name, value] : req.params) {
    key += sep + name + '=' + value;
    sep = '&';
  }
  return key;
}

Reply served_copy(const ReadCache::Copy& copy) {
  Reply r = copy.reply;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(copy.stored.time_since_epoch()).count();
  r.headers.emplace_back(kCopyHeader, std::to_string(secs));
  return r;
}

// A read, or the copy read_cache keeps of its answer while the team's database cannot be reached.
Reply read_or_copy(const Route& route, const std::vector<std::string>& names, const httplib::Request& req) {
  auto& cache = read_cache();
  const std::string key = copy_key(req);
  if (cache.recently_unreachable()) {
    if (auto copy = cache.find(key)) return served_copy(*copy);
  }
  const auto generation = cache.generation();
  Reply reply = handle(route, names, req);
  if (t_team_unreachable) {
    cache.note_unreachable();
    if (auto copy = cache.find(key)) return served_copy(*copy);
  } else if (reply.status == 200) {
    cache.note_reachable();
    cache.store(key, reply, generation);
  }
  return reply;
}

httplib::Server::Handler wrap(const Route& route, std::vector<std::string> names) {
  // Copies are kept only of a shared database's answers: a file on this desktop is always there.
  const bool copyable = route.method == "GET" && ReadCache::keeps(route.path);
  return [&route, names = std::move(names), copyable](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      Reply reply = handle(route, names, req);
      if (reply.status < 400) read_cache().clear();
      return write_reply(res, reply);
    }
    struct Pass {
      Pass() { read_gate().enter(); }
      ~Pass() { read_gate().leave(); }
    } pass;
    if (copyable && models::get_engine()->postgresql()) return write_reply(res, read_or_copy(route, names, req));
    Reply reply = handle(route, names, req);
    if (!t_team_unreachable && reply.status < 500) read_cache().note_reachable();
    write_reply(res, reply);
  };
}

const char* content_type_for(const fs::path& p) {
  const std::string ext = text::lower_ascii(p.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Serves a file below `root`; nothing outside it can be named (no "..", no links out).
bool serve_file(const fs::path& root, const std::string& rel, httplib::Response& res) {
  if (rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return false;
  for (const auto& part : fs::path(rel)) {
    if (part == "..") return false;
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  fs::path target = fs::weakly_canonical(base / fs::path(rel).relative_path(), ec);
  if (ec) return false;
  if (fs::is_directory(target, ec)) target /= "index.html";
  const auto [mismatch, _] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (mismatch != base.end()) return false;
  if (!fs::is_regular_file(target, ec)) return false;
  std::string body;
  if (!read_file(target, body)) return false;
  res.status = 200;
  res.set_content(body, content_type_for(target));
  return true;
}

fs::path static_dir() {
  fs::path p = config::resource_path("app/static");
  std::error_code ec;
  if (fs::is_directory(p, ec)) return p;
  return fs::path(VORAMO_SOURCE_DIR) / "app" / "static";
}

const char* kDocsPage = R"(<!doctype html>
<html lang="ja"><head><meta charset="utf-8"><title>Voramo API ドキュメント</title>
<link rel="stylesheet" href="/api/docs/assets/swagger-ui.css"></head>
<body><div id="swagger-ui"><p style="font-family:sans-serif;padding:1em">API ドキュメントを読み込み中です…
表示されない場合は <a href="/api/openapi.json">/api/openapi.json</a> を開いてください。</p></div>
<script src="/api/docs/assets/swagger-ui-bundle.js"></script>
<script>
if (window.SwaggerUIBundle) {
  window.ui = SwaggerUIBundle({url: "/api/openapi.json", dom_id: "#swagger-ui"});
}
</script></body></html>)";

bool host_allowed(const std::string& host, int port) {
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool origin_allowed(const std::string& origin, int port) {
  const std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

// A web page on another site can send a form (urlencoded, multipart, text/plain) without
// asking first; only JSON needs a preflight the page cannot pass. So a request that changes
// data either carries JSON or carries nothing at all.
bool body_type_allowed(const httplib::Request& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  const std::string type = text::lower(text::trim(req.get_header_value("Content-Type")));
  // The body is not read yet when this runs: its announced length tells whether there is one.
  if (type.empty()) return req.get_header_value<uint64_t>("Content-Length") == 0 && !req.has_header("Transfer-Encoding");
  const std::string media = type.substr(0, type.find(';'));
  return text::trim(media) == "application/json";
}

}  // namespace

Reply call(const std::string& method, const std::string& target, const std::string& body) {
  httplib::Request req;
  req.method = method;
  const size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), req.params);
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  for (const auto& route : route_table()) {
    if (route.method != method) continue;
    auto [pattern, names] = to_pattern(route.path);
    // The router's own path patterns, as the HTTP server matches them.
    const std::regex re(pattern);
    if (!std::regex_match(req.path, req.matches, re)) continue;
    return handle(route, names, req);
  }
  Json b = Json::object();
  b["detail"] = kNotFound;
  return Reply::json(b, 404);
}

Server::Server() : http_(std::make_unique<httplib::Server>()) {
  auto& s = *http_;
  // A worker serves one kept-alive connection for its whole life, so with fewer workers than
  // open connections (browser tabs, scripts) the rest wait for minutes. Idle workers cost a stack.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.set_payload_max_length(64ull * 1024 * 1024);
  s.set_keep_alive_max_count(1000);
  // The library listens with a backlog of 5. A screen and a few scripts connecting at once
  // overflow it, the kernel falls back to SYN cookies, and the first request of such a
  // connection could be lost without an answer; bind() listens again with the system's bound.
  s.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
  // Headers and body go out in separate writes; without this, Nagle's algorithm meets the
  // client's delayed ACK and every answer on a kept-alive connection waits ~40 ms.
  s.set_tcp_nodelay(true);

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    t_started = std::chrono::steady_clock::now();
    t_skip_timing = false;
    // No login: only pages served by this server may drive it, never another site.
    if (!host_allowed(req.get_header_value("Host"), port_)) {
      write_detail(res, 403, std::string("このサーバはこのパソコンの Voramo 画面からのみ利用できます（Host が不正です）"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.has_header("Origin") &&
        !origin_allowed(req.get_header_value("Origin"), port_)) {
      write_detail(res, 403, std::string("他のサイトからの操作は受け付けません（Origin が不正です）"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Browsers say where a request comes from; another site's page may not even read from us.
    if (text::lower(text::trim(req.get_header_value("Sec-Fetch-Site"))) == "cross-site") {
      write_detail(res, 403, std::string("他のサイトからの操作は受け付けません（Sec-Fetch-Site が不正です）"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (text::starts_with(req.path, "/api/") && !body_type_allowed(req)) {
      write_detail(res, 415, std::string("送られたデータの形式に対応していません。JSON（application/json）で送ってください"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (t_skip_timing) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_started).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", secs);
    res.set_header("X-Process-Time", buf);
  });

  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* detail = res.status == 404 ? kNotFound : res.status == 405 ? "この操作には対応していません" : "エラー";
    write_detail(res, res.status, std::string(detail));
    return httplib::Server::HandlerResponse::Handled;
  }));

  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string kind = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      kind = error_kind(e);
      log().exception(text::format("未処理エラー: %s %s", req.method, req.path), e);
    } catch (...) {
    }
    t_skip_timing = true;
    write_detail(res, 500, "サーバ内部エラー: " + kind);
  });

  for (const auto& route : route_table()) {
    auto [pattern, names] = to_pattern(route.path);
    auto handler = wrap(route, names);
    if (route.method == "GET") s.Get(pattern, handler);
    else if (route.method == "POST") s.Post(pattern, handler);
    else if (route.method == "PUT") s.Put(pattern, handler);
    else if (route.method == "DELETE") s.Delete(pattern, handler);
    else if (route.method == "PATCH") s.Patch(pattern, handler);
  }

  s.Get("/api/openapi\\.json", [](const httplib::Request&, httplib::Response& res) {
    write_reply(res, Reply::json(openapi_document()));
  });
  s.Get("/api/docs", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kDocsPage, "text/html; charset=utf-8");
  });
  s.Get("/api/docs/assets/([A-Za-z0-9._-]+)", [](const httplib::Request& req, httplib::Response& res) {
    if (!serve_file(config::resource_path("node_modules/swagger-ui-dist"), req.matches[1].str(), res))
      write_detail(res, 404, std::string(kNotFound));
  });
  // The chart library of the dashboard, as npm installed it.
  s.Get("/vendor/chart\\.js/([A-Za-z0-9._-]+)", [](const httplib::Request& req, httplib::Response& res) {
    if (!serve_file(config::resource_path("node_modules/chart.js/dist"), req.matches[1].str(), res))
      write_detail(res, 404, std::string(kNotFound));
  });
  // The user interface comes last: every API route takes precedence.
  s.Get("/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string rel = req.matches[1].str();
    if (text::starts_with(rel, "api/") || rel == "api" || !serve_file(static_dir(), rel, res))
      write_detail(res, 404, std::string(kNotFound));
  });
}

Server::~Server() = default;

void Server::startup() {
  const auto& lg = log();
  try {
    models::init_db();
  } catch (const pg::Error& e) {
    if (!e.connection_lost()) throw;
    // Never the local file instead: the team's records would part without anyone noticing.
    throw std::runtime_error(
        "チームで共有するデータベース（PostgreSQL: " + pg::redacted(config::get_settings()->database_url) +
        "）に接続できないため、起動できません。ネットワークとデータベースサーバーの状態、DATABASE_URL の設定を確認してください"
        "（このパソコンだけのデータベースに切り替えて起動することはしません）。詳細: " + e.what());
  }
  inbox::start_scheduler();
  providers::register_default_providers();
  const int restored = recovery::recover_interrupted_runs();
  if (restored > 0) lg.info("中断された実行 %d 件を復元しました", restored);
  lg.info("Voramo を起動しました（既定 dry_run=%s）", config::get_settings()->default_dry_run);
}

int Server::bind(int port) {
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = http_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("127.0.0.1:" + std::to_string(port) + " で待ち受けできません");
  if (listen_fd_ >= 0) ::listen(listen_fd_, SOMAXCONN);
  return port_;
}

bool Server::listen() { return http_->listen_after_bind(); }
bool Server::running() const { return http_->is_running(); }
void Server::stop() { http_->stop(); }

}  // namespace voramo::api
