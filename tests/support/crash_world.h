// What the crash and storage-fault tests share: a server on the real SMTP fixture, companies
// imported through the API, an auto campaign started the way a user starts it, and readers of
// what the peers received and what the database holds.
#pragma once
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/smtp_fixture.h"
#include "platform/sqlite.h"
#include "support/campaign_world.h"
#include "support/test_support.h"

namespace voramo::testing::crash {

using Env = std::map<std::string, std::optional<std::string>>;

inline const std::string AUTO_CONFIRM = "完全自動送信を有効にします";

inline Json go() { return {{"confirm_understood_risks", true}, {"confirm_text", AUTO_CONFIRM}}; }

inline Env smtp_env(int port) {
  return {{"SMTP_HOST", "localhost"},      {"SMTP_PORT", std::to_string(port)},
          {"SMTP_USERNAME", "user"},       {"SMTP_PASSWORD", "pass-word-1"},
          {"SENDER_EMAIL", "info@sender.localhost"}, {"SMTP_TIMEOUT", "10"},
          {"OPENAI_API_KEY", ""}};
}

inline std::string campaign_path(long long cid, const std::string& tail = "") {
  return "/api/campaigns/" + std::to_string(cid) + tail;
}

struct CompanyRow {
  std::string key;
  std::string email;     // empty: reached by form
  std::string form_url;  // empty: reached by mail
};

// Imports the rows through the CSV import, enables auto sending, and creates one auto campaign
// over all of them with zero waits; the campaign id.
inline long long make_auto_campaign(ServerProcess& srv, const std::vector<CompanyRow>& rows) {
  std::string csv = "会社名,メール,問い合わせフォームURL,都道府県\n";
  for (const auto& r : rows) csv += "株式会社" + r.key + "," + r.email + "," + r.form_url + ",東京都\n";
  auto r = srv.post_json("/api/companies/import", {{"csv_text", csv}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<long long> ids;
  const Json list = srv.get("/api/companies?limit=500").json()["companies"];
  for (const auto& c : list) ids.push_back(c["id"].get<long long>());
  // Targets follow the order of the rows (the list comes sorted otherwise).
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), rows.size());
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"calendar", open_calendar()}}}}).status, 200);
  EXPECT_EQ(srv.post_json("/api/settings/enable-auto-send", go()).status, 200);
  // The global mode binds every run: real sends need it off テスト送信のみ.
  EXPECT_EQ(srv.put_json("/api/settings", {{"settings", {{"mode", "auto"}}}}).status, 200);
  r = srv.post_json("/api/campaigns", {{"name", "障害試験"},
                                       {"company_ids", ids},
                                       {"mode", "auto"},
                                       {"sender_profile", sample_profile()},
                                       {"rate", open_rate()}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["added"], static_cast<long long>(rows.size()));
  return r.json()["campaign"]["id"].get<long long>();
}

// Messages received per recipient address.
inline std::map<std::string, int> mails_received(const SmtpServer& smtp) {
  std::map<std::string, int> out;
  for (const auto& e : smtp.events())
    if (e.rfind("MESSAGE ", 0) == 0) ++out[e.substr(e.find("to=") + 3)];
  return out;
}

inline std::string db_file(const std::filesystem::path& root) { return (root / "data" / "voramo.db").string(); }

inline std::string integrity(const std::string& db) {
  sqlite::Connection c(db);
  auto st = c.prepare("PRAGMA integrity_check");
  std::string out;
  while (st.step()) out += (out.empty() ? "" : "; ") + st.get_text(0);
  return out;
}

// One text row per record of the query, its columns joined by "|".
inline std::vector<std::string> rows_of(const std::string& db, const std::string& sql) {
  sqlite::Connection c(db);
  auto st = c.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) {
    std::string line;
    for (int i = 0; i < st.column_count(); ++i) line += (i ? "|" : "") + (st.is_null(i) ? "NULL" : st.get_text(i));
    out.push_back(line);
  }
  return out;
}

}  // namespace voramo::testing::crash
