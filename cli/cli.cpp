/*
 * Runs the application's API handlers from the command line in this process, through api::call,
 * instead of over a network. main matches the leading words against the static command table,
 * parse turns the remaining arguments into positional values and option values checked against
 * that command's options, open_database prepares the database (taking the single-instance lock for
 * commands that write), and then the command's runner is called. Runners build JSON request
 * bodies, poll long jobs, write data to stdout or --output and progress to stderr. Refusals travel
 * as a thrown Failure carrying its exit code, which main prints and returns after releasing the
 * lock. SIGINT and SIGTERM only set a flag that the polling loops turn into a stop request.
 */
#include "cli/cli.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/base/config.h"
#include "app/api/frame.h"
#include "app/api/server.h"
#include "app/base/models.h"
#include "app/sources/csv_import.h"
#include "app/sources/provider.h"
#include "app/records/database_copy.h"
#include "app/records/recovery.h"
#include "app/base/refdata.h"
#include "app/api/requests.h"
#include "app/base/instance_lock.h"
#include "platform/text.h"

namespace voramo::cli {

namespace {

using namespace std::chrono_literals;

// Set by the signal handler and read by the polling loops and the runners' return codes; it is
// never cleared, so one Ctrl+C makes the command end with kInterrupted.
std::atomic<bool> g_interrupted{false};
void on_interrupt(int) { g_interrupted.store(true); }

// A refusal or failure with the text the user reads, and the exit code it ends with.
struct Failure : std::runtime_error {
  int code;
  // Without an explicit code a Failure ends the command with kFailed.
  Failure(const std::string& msg, int c = kFailed) : std::runtime_error(msg), code(c) {}
};

// A flag (takes_value false) can also be given as --no-<name>. A repeatable option keeps every
// occurrence; any other option keeps only its last value, because parse clears the slot first.
struct Option {
  std::string name;   // without the leading "--"
  bool takes_value = true;
  std::string help;
  bool repeatable = false;
};

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> values;  // option -> values, in order
  bool help = false;

  // Returns the last value given. A flag stores an empty string, so has() rather than one() tells
  // whether a flag was present.
  std::optional<std::string> one(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  bool has(const std::string& name) const { return values.count(name) > 0; }
};

struct Command;
using Runner = int (*)(const Command&, const Parsed&);

// The words of name are matched against the start of the arguments, and each '<' in args counts as
// one required positional argument.
struct Command {
  std::string name;     // "companies export"
  std::string args;     // positional arguments in the usage line
  std::string summary;  // one line, Japanese
  bool writes;          // changes the database: refused while Voramo runs
  std::vector<Option> options;
  Runner run;
};

// ---- talking to the API in this process --------------------------------------------------------

// The user's reading of an error answer: {"detail": text} or the list of 422 entries.
std::string detail_text(const api::Reply& reply) {
  // Parsing without exceptions turns a body that is not JSON into a value that is not an object,
  // which takes the status-only fallback. Example: a 422 entry with loc ["body","limit"] and a msg
  // becomes the line "limit: <msg>".
  Json body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("detail")) return "エラー（" + std::to_string(reply.status) + "）";
  const Json& d = body["detail"];
  if (d.is_string()) return d.get<std::string>();
  if (d.is_array()) {
    std::vector<std::string> lines;
    for (const auto& e : d) {
      std::string where;
      if (e.contains("loc") && e["loc"].is_array() && !e["loc"].empty()) {
        const Json& last = e["loc"].back();
        where = last.is_string() ? last.get<std::string>() : last.dump();
      }
      const std::string msg = e.value("msg", std::string("不正な値です"));
      lines.push_back(where.empty() ? msg : where + ": " + msg);
    }
    return text::join(lines, "\n");
  }
  return d.dump();
}

// Every status of 400 or above becomes a Failure carrying the server's own message, with the
// default exit code kFailed.
api::Reply request(const std::string& method, const std::string& target, const Json& body = nullptr) {
  api::Reply reply = api::call(method, target, body.is_null() ? std::string() : body.dump());
  if (reply.status >= 400) throw Failure(detail_text(reply));
  return reply;
}

// A body that is not JSON makes Json::parse throw; main's generic handler reports it with kFailed.
Json request_json(const std::string& method, const std::string& target, const Json& body = nullptr) {
  return Json::parse(request(method, target, body).body);
}

// ---- input and output ---------------------------------------------------------------------------

std::string read_input(const std::string& path) {
  // "-" reads all of standard input until it ends.
  if (path == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    return ss.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("ファイルを開けません: " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// --output replaces the file's content; a failed open or a short write is a Failure. Without
// --output the data goes to stdout, leaving stderr free for progress.
void write_output(const Parsed& p, const std::string& content) {
  if (auto path = p.one("output")) {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(content.data(), static_cast<std::streamsize>(content.size())))
      throw Failure("ファイルに書き込めません: " + *path);
    return;
  }
  std::fwrite(content.data(), 1, content.size(), stdout);
}

void print_json(const Json& value) {
  const std::string s = value.dump(2) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// Flushed at once, so progress shows up while stdout is redirected to a file.
void progress(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Surrounding spaces are trimmed before parsing; a value that is not an integer is a usage error
// (kUsage), not a failure.
long long require_int(const std::string& raw, const std::string& what) {
  long long v = 0;
  if (!text::parse_int(text::trim(raw), v)) throw Failure(what + " は整数で指定してください: " + raw, kUsage);
  return v;
}

// "1,2" "3" -> [1, 2, 3]
std::vector<long long> id_list(const Parsed& p, const std::string& name) {
  // Empty parts are skipped, so "1,,2" gives [1, 2]; any other part that is not an integer stops
  // the command with kUsage.
  std::vector<long long> ids;
  auto it = p.values.find(name);
  if (it == p.values.end()) return ids;
  for (const auto& v : it->second)
    for (const auto& part : text::split(v, ","))
      if (!text::trim(part).empty()) ids.push_back(require_int(part, "--" + name));
  return ids;
}

// Shared by every command that writes data out; write_output reads it.
const Option kOutput{"output", true, "書き出し先のファイル（省略時は標準出力）"};

// ---- commands ------------------------------------------------------------------------------------

// The search options are the search screen's own request fields.
std::string option_name(const std::string& field) {
  // Maps a request field to its option name, for example dedupe_days to dedupe-days.
  std::string n = field;
  for (char& c : n)
    if (c == '_') c = '-';
  return n;
}

std::vector<Option> search_options() {
  // Boolean fields become flags with a --no- form, array fields become repeatable value options,
  // and every other field becomes an option that keeps its last value. format and output are added
  // after the request fields.
  std::vector<Option> out;
  for (const auto& f : requests::SearchRequest.fields) {
    const bool list = f.type == validation::Type::Array;
    if (f.type == validation::Type::Boolean) {
      out.push_back({option_name(f.name), false, f.description + "（--no-" + option_name(f.name) + " で無効）"});
    } else {
      out.push_back({option_name(f.name), true, f.description + (list ? "（カンマ区切り・複数指定可）" : ""), list});
    }
  }
  out.push_back({"format", true, "結果の形式: csv（既定）または json"});
  out.push_back(kOutput);
  return out;
}

Json search_body(const Parsed& p) {
  Json body = Json::object();
  for (const auto& f : requests::SearchRequest.fields) {
    const std::string n = option_name(f.name);
    if (f.type == validation::Type::Boolean) {
      // When both --x and --no-x are given, false wins because it is checked second. A flag that
      // is absent leaves the field out, so the server's default applies.
      if (p.has(n)) body[f.name] = true;
      if (p.has("no-" + n)) body[f.name] = false;
      continue;
    }
    auto it = p.values.find(n);
    // Options that were not given are left out of the body altogether.
    if (it == p.values.end()) continue;
    if (f.type == validation::Type::Array) {
      Json items = Json::array();
      // Every occurrence is split on commas and trimmed, with empty parts dropped: --prefectures
      // 東京都,大阪府 --prefectures 京都府 gives three items.
      for (const auto& v : it->second)
        for (const auto& part : text::split(v, ","))
          if (!text::trim(part).empty()) items.push_back(text::trim(part));
      body[f.name] = items;
    } else if (f.type == validation::Type::Integer) {
      // Only the last occurrence is used, and it must be an integer.
      body[f.name] = require_int(it->second.back(), "--" + n);
    } else {
      body[f.name] = it->second.back();
    }
  }
  return body;
}

int run_search(const Command&, const Parsed& p) {
  // The format is checked before the search starts, so a bad --format never leaves a job running.
  const std::string format = p.one("format").value_or("csv");
  if (format != "csv" && format != "json") throw Failure("--format は csv か json を指定してください", kUsage);
  const Json started = request_json("POST", "/api/companies/search", search_body(p));
  const long long id = started["search_run_id"].get<long long>();
  const std::string state_url = "/api/companies/search/" + std::to_string(id);
  progress(text::format("検索を開始しました（検索番号 %s）。Ctrl+C で停止できます。", id));

  bool stop_sent = false;
  std::string last;
  Json state;
  while (true) {
    // limit=0 fetches only the counters and status while the job runs.
    state = request_json("GET", state_url + "?limit=0");
    // A non-string phase falls back to a fixed text, and missing counters show as 0.
    const std::string line =
        text::format("%s　読み込み %s 件・取得 %s 件・除外 %s 件・結果 %s 件", state.value("phase", Json("")).is_string()
                                                                               ? state["phase"].get<std::string>()
                                                                               : std::string("準備中"),
                     state.value("scanned", 0LL), state.value("fetched", 0LL), state.value("excluded", 0LL),
                     state.value("total", 0LL));
    // Only a line that differs from the previous poll is printed, so an idle job adds no output.
    if (line != last) progress(line);
    last = line;
    // The status is checked before the interrupt flag, so a job that has already finished is never
    // sent a stop request.
    if (state["status"] != "running") break;
    // The stop request is sent once, and polling goes on until the job itself reports a status
    // other than running.
    if (g_interrupted.load() && !stop_sent) {
      request("POST", state_url + "/stop");
      progress("停止を依頼しました。処理中の企業を終えてから止まります…");
      stop_sent = true;
    }
    std::this_thread::sleep_for(300ms);
  }
  if (state["status"] == "failed") {
    const std::string why = state["error"].is_string() ? state["error"].get<std::string>() : std::string("不明なエラー");
    throw Failure("検索に失敗しました: " + why);
  }

  // After the job ends, the results are fetched in one page of up to refdata::MAX_RESULTS entries.
  const Json page = request_json("GET", state_url + "?limit=" + std::to_string(refdata::MAX_RESULTS));
  const Json& results = page["results"];
  if (format == "json") {
    write_output(p, results.dump(2) + "\n");
  } else if (results.empty()) {
    // With no results, the CSV output is whatever providers::to_csv gives for an empty list.
    write_output(p, providers::to_csv({}));
  } else {
    std::vector<std::string> ids;
    for (const auto& r : results) ids.push_back(std::to_string(r["id"].get<long long>()));
    // The CSV comes from the export endpoint, restricted to the result ids, so it uses the same
    // columns as companies export.
    write_output(p, request("GET", "/api/companies/export?ids=" + text::join(ids, ",")).body);
  }
  progress(text::format("検索が終わりました: %s 件（%s）", results.size(),
                        state["status"] == "stopped" ? "途中で停止" : "完了"));
  // Results already written still end with kInterrupted when Ctrl+C was pressed at any point.
  return g_interrupted.load() ? kInterrupted : kOk;
}

int run_companies_import(const Command&, const Parsed& p) {
  const std::string csv = read_input(p.positional.at(0));
  // The whole file, or standard input for "-", is sent as one csv_text field, and the server's
  // answer is printed as JSON.
  const Json answer = request_json("POST", "/api/companies/import", Json{{"csv_text", csv}});
  print_json(answer);
  return kOk;
}

int run_companies_export(const Command&, const Parsed& p) {
  const auto ids = id_list(p, "ids");
  std::vector<std::string> parts;
  for (long long id : ids) parts.push_back(std::to_string(id));
  // Without --ids the request carries no ids parameter, and the export covers every company.
  write_output(p, request("GET", "/api/companies/export" + (ids.empty() ? "" : "?ids=" + text::join(parts, ","))).body);
  return kOk;
}

int run_campaign_create(const Command&, const Parsed& p) {
  // --name is required, and at least one company has to come from --company-ids, --search-run or
  // both; the two sources are appended into one list.
  const auto name = p.one("name");
  if (!name) throw Failure("--name（キャンペーン名）を指定してください", kUsage);
  Json ids = Json::array();
  for (long long id : id_list(p, "company-ids")) ids.push_back(id);
  if (auto run = p.one("search-run")) {
    const long long run_id = require_int(*run, "--search-run");
    const Json page = request_json("GET", "/api/companies/search/" + std::to_string(run_id) +
                                              "?limit=" + std::to_string(refdata::MAX_RESULTS));
    // Every result of the given search run is added, up to refdata::MAX_RESULTS.
    for (const auto& r : page["results"]) ids.push_back(r["id"]);
  }
  if (ids.empty()) throw Failure("対象企業を --company-ids か --search-run で指定してください", kUsage);

  // The sender profile the screens use: the one saved in the settings.
  const Json settings = request_json("GET", "/api/settings");
  Json body = Json::object();
  body["name"] = *name;
  body["company_ids"] = ids;
  // The sender profile is copied from the saved settings, or an empty object when the settings
  // have none.
  body["sender_profile"] = settings["app"].value("sender_profile", Json::object());
  for (const char* key : {"mode", "priority", "tone"}) {
    // mode, priority and tone are passed as given, and only when present; the server supplies the
    // rest.
    if (auto v = p.one(option_name(key))) body[key] = *v;
  }
  for (const char* key : {"dedupe_days", "form_max_chars"}) {
    // The two numeric options must be integers, or the command stops with kUsage before anything
    // is created.
    if (auto v = p.one(option_name(key))) body[key] = require_int(*v, "--" + option_name(key));
  }
  print_json(request_json("POST", "/api/campaigns", body));
  return kOk;
}

// parse has already checked that exactly one positional argument was given.
long long campaign_id(const Parsed& p) { return require_int(p.positional.at(0), "キャンペーン ID"); }

int run_campaign_dry_run(const Command&, const Parsed& p) {
  const std::string base = "/api/campaigns/" + std::to_string(campaign_id(p));
  const Json started = request_json("POST", base + "/dry-run");
  const long long run_id = started["run_id"].get<long long>();
  progress(text::format("dry_run を開始しました（実行番号 %s）。外部への送信は行いません。", run_id));
  bool stop_sent = false;
  Json run;
  std::string last;
  while (true) {
    // Each poll reads the run record; its counters feed the progress line and its status ends the
    // loop.
    run = request_json("GET", "/api/runs/" + std::to_string(run_id))["run"];
    const Json& n = run["counters"];
    const std::string line = text::format("送信（dry_run）%s 件・確認待ち %s 件・見送り %s 件・失敗 %s 件", n.value("sent", 0LL),
                                          n.value("review", 0LL), n.value("skipped", 0LL), n.value("failed", 0LL));
    if (line != last) progress(line);
    last = line;
    if (run["status"] != "running") break;
    if (g_interrupted.load() && !stop_sent) {
      // As in run_search, the stop request is sent once, and the loop waits until the run itself
      // stops running.
      request("POST", base + "/stop");
      progress("停止を依頼しました…");
      stop_sent = true;
    }
    std::this_thread::sleep_for(300ms);
  }
  // The final run record is printed even for a failed run, before the failure is reported.
  print_json(request_json("GET", "/api/runs/" + std::to_string(run_id)));
  if (run["status"] == "failed") throw Failure("dry_run が失敗しました");
  return g_interrupted.load() ? kInterrupted : kOk;
}

int run_campaign_status(const Command&, const Parsed& p) {
  print_json(request_json("GET", "/api/campaigns/" + std::to_string(campaign_id(p))));
  return kOk;
}

int refuse_real_send(const Command&, const Parsed&) {
  // main calls this before loading the configuration or opening the database, so the refusal
  // touches no data and exits with kRealSendRefused.
  throw Failure(
      "実際の送信はこのコマンドでは行いません。送信前の確認があるため、Voramo の画面から実行してください"
      "（dry_run は campaign dry-run で実行できます）。",
      kRealSendRefused);
}

int run_history_export(const Command&, const Parsed& p) {
  write_output(p, request("GET", "/api/history/export").body);
  return kOk;
}

int run_suppression_add(const Command&, const Parsed& p) {
  Json body = Json::object();
  body["kind"] = p.one("kind").value_or("");
  body["value"] = p.one("value").value_or("");
  body["reason"] = p.one("reason").value_or("");
  print_json(request_json("POST", "/api/suppression-list", body));
  return kOk;
}

int run_suppression_import(const Command&, const Parsed& p) {
  print_json(request_json("POST", "/api/suppression-list/import", Json{{"csv_text", read_input(p.positional.at(0))}}));
  return kOk;
}

int run_suppression_export(const Command&, const Parsed& p) {
  write_output(p, request("GET", "/api/suppression-list/export").body);
  return kOk;
}

int run_backup(const Command&, const Parsed&) {
  print_json(request_json("POST", "/api/backup"));
  return kOk;
}

// Declared ahead of its definition because the copy command's table output uses it.
std::string pad(const std::string& s, size_t width);

int run_database_copy_to(const Command&, const Parsed& p) {
  std::vector<records::CopiedTable> copied;
  try {
    // Each table is reported on stderr as soon as it has been copied and checked; the summary
    // table goes to stdout.
    copied = records::copy_to_postgresql(p.positional[0], [](const records::CopiedTable& t) {
      std::fprintf(stderr, "%s: %s 行をコピーして照合しました\n", t.name.c_str(), text::with_commas(t.rows).c_str());
    });
  } catch (const InvalidArgument& e) {
    throw Failure(e.what());
  }
  std::printf("%s%s%s\n", pad("表", 24).c_str(), pad("行数", 12).c_str(), "チェックサム（SHA-256、元とコピー先で一致）");
  for (const auto& t : copied)
    std::printf("%s%s%s\n", pad(t.name, 24).c_str(), pad(text::with_commas(t.rows), 12).c_str(), t.checksum.c_str());
  std::printf("すべての表（%zu 表）で、行数とチェックサムがコピー元と一致しました。\n", copied.size());
  return kOk;
}

const std::vector<Command>& commands() {
  // Built once, on the first call. main takes the first entry whose words match the start of the
  // arguments, and the writes field decides whether the instance lock is taken.
  static const std::vector<Command> all = {
      {"search", "", "企業を検索し、結果を CSV または JSON で標準出力へ（進み具合は標準エラーへ）", true, search_options(),
       run_search},
      {"companies import", "<CSVファイル|->", "CSV から企業を取り込む", true, {}, run_companies_import},
      {"companies export", "", "企業を CSV で書き出す", false,
       {{"ids", true, "書き出す企業の ID（カンマ区切り。省略時はすべて）", true}, kOutput}, run_companies_export},
      {"campaign create", "", "キャンペーンを作成する（送信はしません）", true,
       {{"name", true, "キャンペーン名（必須）"},
        {"company-ids", true, "対象企業の ID（カンマ区切り・複数指定可）", true},
        {"search-run", true, "この検索番号の結果をすべて対象にする"},
        {"mode", true, "送信モード: dry_run（既定）/ approval / auto"},
        {"priority", true, "送信経路の優先順位（email_first など）"},
        {"tone", true, "文面のトーン"},
        {"dedupe-days", true, "重複送信を防ぐ日数（既定 90）"},
        {"form-max-chars", true, "フォーム文面の最大文字数（既定 500）"}},
       run_campaign_create},
      {"campaign dry-run", "<キャンペーンID>", "dry_run を実行し、終わるまで待つ（外部への送信なし）", true, {},
       run_campaign_dry_run},
      {"campaign status", "<キャンペーンID>", "キャンペーンの状態・送信対象・実行履歴を JSON で表示", false, {},
       run_campaign_status},
      {"campaign execute", "<キャンペーンID>", "（使えません）実際の送信は画面から行います", false, {}, refuse_real_send},
      {"history export", "", "送信履歴を CSV で書き出す", false, {kOutput}, run_history_export},
      {"suppression add", "", "配信停止リストに登録する", true,
       {{"kind", true, "種別: email / domain / company / corporate_number / keyword（必須）"},
        {"value", true, "値（必須）"},
        {"reason", true, "理由"}},
       run_suppression_add},
      {"suppression import", "<CSVファイル|->", "CSV（kind,value,reason）から配信停止リストに取り込む", true, {},
       run_suppression_import},
      {"suppression export", "", "配信停止リストを CSV で書き出す", false, {kOutput}, run_suppression_export},
      {"backup", "", "データベースのバックアップを作成する", true, {}, run_backup},
      {"database copy-to", "<postgresql://…>",
       "記録を空の PostgreSQL データベースへコピーし、行数とチェックサムで照合する",
       true, {}, run_database_copy_to},
  };
  return all;
}

// Pads to a column on a terminal, where a Japanese character takes two cells.
std::string pad(const std::string& s, size_t width) {
  // ASCII bytes count as one cell and each UTF-8 lead byte as two, with continuation bytes
  // skipped. Example: "行数" is two three-byte characters, so 4 cells, padded to width 12 with 8
  // spaces. A string at least as wide as the column gets a single space.
  size_t cells = 0;
  for (unsigned char ch : s) {
    if (ch < 0x80) cells += 1;
    else if ((ch & 0xC0) != 0x80) cells += 2;
  }
  return cells >= width ? s + " " : s + std::string(width - cells, ' ');
}

size_t positional_count(const Command& c) {
  // Counts one argument per '<': "<CSVファイル|->" needs one, and an empty usage string needs none.
  return c.args.empty() ? 0 : static_cast<size_t>(std::count(c.args.begin(), c.args.end(), '<'));
}

// Printed after the general usage and after each command's help.
const char* kExitCodes =
    "終了コード:\n"
    "  0    成功\n"
    "  1    処理が拒否された、または失敗した（理由は標準エラーに表示）\n"
    "  2    コマンドやオプションの誤り\n"
    "  3    Voramo（画面またはサーバ）が起動中のため、データを変更するコマンドは実行できない\n"
    "  4    実際の送信はこのツールでは行わない（画面から実行）\n"
    "  130  Ctrl+C で停止した（それまでの結果は保存済み）\n";

// With no arguments the usage goes to stderr and the exit code is kUsage; an explicit help request
// goes to stdout with kOk.
void print_usage(FILE* to) {
  std::fprintf(to, "使い方: voramo-cli <コマンド> [オプション]\n\n");
  std::fprintf(to, "Voramo の画面と同じデータベース・同じ規則で、検索・取り込み・書き出し・dry_run・バックアップを行います。\n");
  std::fprintf(to, "実際の送信は行いません（送信は確認画面のある Voramo の画面から行います）。\n\nコマンド:\n");
  for (const auto& c : commands()) {
    const std::string head = c.name + (c.args.empty() ? "" : " " + c.args);
    std::fprintf(to, "  %s%s\n", pad(head, 46).c_str(), c.summary.c_str());
  }
  std::fprintf(to, "\n各コマンドのオプションは voramo-cli <コマンド> --help で表示します。\n");
  std::fprintf(to, "Voramo の起動中は、データを変更するコマンド（検索・取り込み・作成・dry_run・登録・バックアップ・コピー）は実行できません。\n\n%s",
               kExitCodes);
}

// Flags are shown without "<値>", and commands that write carry a notice that they are refused
// while the application runs.
void print_command_help(const Command& c) {
  std::printf("使い方: voramo-cli %s%s%s\n\n%s\n", c.name.c_str(), c.args.empty() ? "" : (" " + c.args).c_str(),
              c.options.empty() ? "" : " [オプション]", c.summary.c_str());
  if (c.writes) std::printf("（データを変更するため、Voramo の起動中は実行できません）\n");
  if (!c.options.empty()) {
    std::printf("\nオプション:\n");
    for (const auto& o : c.options) {
      const std::string head = "--" + o.name + (o.takes_value ? " <値>" : "");
      std::printf("  %s%s\n", pad(head, 32).c_str(), o.help.c_str());
    }
  }
  std::printf("\n%s", kExitCodes);
}

Parsed parse(const Command& c, const std::vector<std::string>& args, size_t from) {
  Parsed p;
  // -h or --help anywhere sets help and turns off the argument-count check. Anything not starting
  // with "--" is positional.
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    if (!text::starts_with(a, "--") || a == "-") {
      p.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2), value;
    bool inline_value = false;
    // --name=value splits at the first '=', so the value itself may contain '='.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    const Option* opt = nullptr;
    bool negated = false;
    // A --no- form matches only flags, so a value option cannot be negated.
    for (const auto& o : c.options) {
      if (o.name == name) opt = &o;
      if (!o.takes_value && "no-" + o.name == name) {
        opt = &o;
        negated = true;
      }
    }
    if (!opt) throw Failure("不明なオプションです: --" + name + "（voramo-cli " + c.name + " --help で一覧を表示）", kUsage);
    if (!opt->takes_value) {
      if (inline_value) throw Failure("--" + name + " に値は指定できません", kUsage);
      // A flag records an empty value under its own name or under "no-<name>", which search_body
      // tells apart with has().
      p.values[negated ? "no-" + opt->name : opt->name].push_back("");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw Failure("--" + name + " の値を指定してください", kUsage);
      // The next argument is taken as the value even when it starts with "--".
      value = args[++i];
    }
    auto& slot = p.values[opt->name];
    if (!opt->repeatable) slot.clear();
    slot.push_back(value);
  }
  // Every command expects an exact number of positional arguments, taken from the '<' count in its
  // usage.
  if (!p.help && p.positional.size() != positional_count(c)) {
    throw Failure("引数の数が違います。使い方: voramo-cli " + c.name + (c.args.empty() ? "" : " " + c.args), kUsage);
  }
  return p;
}

// Opens the database for this process. A command that writes takes the single-instance lock for
// its whole run, so the window cannot start underneath it; it is refused while Voramo runs.
void open_database(const Command& c) {
  // Writing commands prepare the database in a fixed order: the schema first, then the default
  // providers, then recovery of runs left behind as interrupted.
  if (c.writes) {
    if (!instance_lock::acquire()) {
      throw Failure(
          "Voramo が起動中のため、このコマンドは実行できません（データを変更するため）。"
          "Voramo を終了してから、もう一度実行してください。",
          kServerRunning);
    }
    models::init_db();
    providers::register_default_providers();
    recovery::recover_interrupted_runs();
    return;
  }
  // Reading beside a running instance is safe; it has prepared the database already.
  if (!instance_lock::held()) models::init_db();
}

}  // namespace

int main(const std::vector<std::string>& args) {
  // The command table is consulted only after this check, so "help" is not a command of its own.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    print_usage(args.empty() ? stderr : stdout);
    return args.empty() ? kUsage : kOk;
  }
  // Log lines go to the log file only: stdout carries the data, stderr the progress.
  ::setenv("KELVARO_NO_CONSOLE_LOG", "1", 1);

  const Command* cmd = nullptr;
  size_t consumed = 0;
  // The first entry whose words all match the start of the arguments wins, and those words are
  // skipped when options are parsed.
  for (const auto& c : commands()) {
    const auto words = text::split(c.name, " ");
    if (args.size() >= words.size() && std::equal(words.begin(), words.end(), args.begin())) {
      cmd = &c;
      consumed = words.size();
      break;
    }
  }
  if (!cmd) {
    std::fprintf(stderr, "不明なコマンドです: %s\n\n", text::join(args, " ").c_str());
    print_usage(stderr);
    return kUsage;
  }

  try {
    const Parsed p = parse(*cmd, args, consumed);
    if (p.help) {
      print_command_help(*cmd);
      return kOk;
    }
    // Compared by function pointer, so the refusal runs before the configuration is loaded or the
    // database is touched.
    if (cmd->run == refuse_real_send) return cmd->run(*cmd, p);
    config::load();
    open_database(*cmd);
    // Handlers are installed after the database is open, so Ctrl+C during startup still ends the
    // process the default way.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    const int code = cmd->run(*cmd, p);
    // The lock is released on every way out, including both failure paths below.
    instance_lock::release();
    return code;
  } catch (const Failure& f) {
    std::fprintf(stderr, "エラー: %s\n", f.what());
    instance_lock::release();
    return f.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "エラー: 処理を続けられませんでした（%s）\n", e.what());
    instance_lock::release();
    return kFailed;
  }
}

}  // namespace voramo::cli
