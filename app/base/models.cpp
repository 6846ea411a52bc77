/*
 * Declares the SQLite schema as per-table lists of column descriptors that bind each column name
 * and SQL type to a struct member, with converters to and from sqlite::Value. It turns those lists
 * into CREATE TABLE and CREATE INDEX statements, and into a start-up migration that adds columns
 * an older database lacks. Engine keeps a pool of idle connections and a queue for this process's
 * writers that puts people's requests ahead of background jobs while still giving jobs regular
 * turns. It also runs passive WAL checkpoints on a thread of its own. Session borrows a
 * connection, begins a deferred transaction for reads or takes the writers' turn and begins
 * IMMEDIATE for writes, and gives the turn back only when its transaction has ended. Thread-local
 * guards change how the next transaction on that thread begins, and init_db builds or migrates the
 * whole schema in one transaction.
 */
#include "app/base/models.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/base/secrets.h"
#include "platform/text.h"
#include "platform/guarded.h"

namespace voramo::models {

// ---- value conversions -----------------------------------------------------------------------

sqlite::Value to_value(const OptInt& v) { return v ? sqlite::Value(*v) : sqlite::Value(); }
// An empty optional becomes SQL NULL; a set one is stored as text.
sqlite::Value to_value(const OptText& v) { return v ? sqlite::Value(*v) : sqlite::Value(); }
// Booleans are stored as the integers 1 and 0, and an unset flag is stored as NULL.
sqlite::Value to_value(const OptBool& v) { return v ? sqlite::Value(static_cast<long long>(*v ? 1 : 0)) : sqlite::Value(); }
// A plain string member is never written as NULL; an empty string stays empty text.
sqlite::Value to_value(const std::string& v) { return sqlite::Value(v); }

namespace {

// Accepts an integer as it is and truncates a real toward zero, so 2.9 gives 2. Text is parsed
// with text::parse_int. Any other value, including NULL, leaves the member empty.
void from_value(const sqlite::Value& v, OptInt& out) {
  if (auto* i = std::get_if<long long>(&v)) out = *i;
  else if (auto* d = std::get_if<double>(&v)) out = static_cast<long long>(*d);
  else if (auto* s = std::get_if<std::string>(&v)) {
    long long n = 0;
    // "12" gives 12, while text that parse_int rejects, such as "abc", gives nullopt rather than
    // 0.
    out = text::parse_int(*s, n) ? OptInt(n) : std::nullopt;
  } else out = std::nullopt;
}
// Numbers are turned into text. std::to_string prints a real with six decimals, so 1.5 reads back
// as "1.500000".
void from_value(const sqlite::Value& v, OptText& out) {
  if (auto* s = std::get_if<std::string>(&v)) out = *s;
  else if (auto* i = std::get_if<long long>(&v)) out = std::to_string(*i);
  else if (auto* d = std::get_if<double>(&v)) out = std::to_string(*d);
  else out = std::nullopt;
}
// Goes through the integer conversion, so any nonzero value is true: the text "2" gives true, "0"
// gives false, and unparsable text gives nullopt.
void from_value(const sqlite::Value& v, OptBool& out) {
  OptInt i;
  from_value(v, i);
  out = i ? OptBool(*i != 0) : std::nullopt;
}
// NULL reads back as an empty string, so after a load an empty string and NULL cannot be told
// apart.
void from_value(const sqlite::Value& v, std::string& out) {
  OptText t;
  from_value(v, t);
  out = t.value_or("");
}

// Builds a Column whose get and set closures capture the member pointer, so rows are read and
// written by column without per-table code. Overload resolution on the member's type picks the
// matching to_value and from_value. The references argument names the target as "table.column".
template <class R, class M>
Column<R> col(std::string name, M R::*member, std::string type, unsigned flags = kNone,
              std::optional<sqlite::Value> def = std::nullopt, std::string references = {}) {
  Column<R> c;
  c.name = std::move(name);
  c.sql_type = std::move(type);
  c.flags = flags;
  c.references = std::move(references);
  c.get = [member](const R& r) { return to_value(r.*member); };
  c.set = [member](R& r, const sqlite::Value& v) { from_value(v, r.*member); };
  c.default_value = std::move(def);
  return c;
}

// Defaults are kept as sqlite::Value so that text and integer defaults share the Column field.
sqlite::Value text_default(const char* s) { return sqlite::Value(std::string(s)); }
sqlite::Value int_default(long long v) { return sqlite::Value(v); }

// Returns the CREATE TABLE statement first and the index statements after it. init_db tells them
// apart by the "CREATE TABLE" prefix and runs them in two passes.
template <class R>
std::vector<std::string> ddl(const Table<R>& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + t.name + " (\n";
  std::vector<std::string> parts;
  for (const auto& c : t.columns) {
    std::string p = "\t" + c.name + " " + c.sql_type;
    // A primary key column also gets NOT NULL, in addition to the separate PRIMARY KEY clause
    // added below.
    if ((c.flags & kNotNull) || (c.flags & kPrimaryKey)) p += " NOT NULL";
    parts.push_back(p);
  }
  for (const auto& c : t.columns)
    if (c.flags & kPrimaryKey) parts.push_back("\tPRIMARY KEY (" + c.name + ")");
  // Unique sets become named table constraints, for example "CONSTRAINT uq_target UNIQUE
  // (campaign_id, company_id)".
  for (const auto& [name, cols] : t.uniques) parts.push_back("\tCONSTRAINT " + name + " UNIQUE (" + detail::column_list(cols) + ")");
  // The reference is split at its first dot: "campaigns.id" gives "FOREIGN KEY(campaign_id)
  // REFERENCES campaigns (id)".
  for (const auto& c : t.columns) {
    if (c.references.empty()) continue;
    const auto dot = c.references.find('.');
    parts.push_back("\tFOREIGN KEY(" + c.name + ") REFERENCES " + c.references.substr(0, dot) + " (" +
                    c.references.substr(dot + 1) + ")");
  }
  // Column lines come first, then primary keys, uniques and foreign keys, joined with a comma and
  // a newline inside one parenthesised body.
  sql += text::join(parts, ",\n") + "\n)";
  std::vector<std::string> out{sql};
  for (const auto& c : t.columns) {
    // Each kIndexed column gets its own index named ix_<table>_<column>, for example
    // ix_companies_email.
    if (c.flags & kIndexed)
      out.push_back("CREATE INDEX IF NOT EXISTS ix_" + t.name + "_" + c.name + " ON " + t.name + " (" + c.name + ")");
  }
  // Named indexes take their entries verbatim, so an entry can be an expression such as
  // lower(trim(IFNULL(email, ''))).
  for (const auto& [name, cols] : t.indexes)
    out.push_back("CREATE INDEX IF NOT EXISTS " + name + " ON " + t.name + " (" + detail::column_list(cols) + ")");
  return out;
}

}  // namespace

namespace detail {
// Joins names with ", ", so {"campaign_id", "status"} gives "campaign_id, status".
std::string column_list(const std::vector<std::string>& names) { return text::join(names, ", "); }
}  // namespace detail

// A missing settings_json is parsed as the empty string, with an empty JSON object passed to
// json::loads as the fallback.
Json Campaign::settings() const { return json::loads(settings_json.value_or(""), Json::object()); }

// ---- table declarations ----------------------------------------------------------------------

template <>
const Table<Company>& table<Company>() {
  using C = Company;
  // The function-local static is built once, on first use, and returned by reference. Its fields
  // are the table name, the columns, the named unique sets and the named indexes, in that order.
  // The column order is also the order in which add_missing_columns adds columns.
  static const Table<C> t{
      "companies",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("corporate_number", &C::corporate_number, "VARCHAR(13)", kIndexed),
          col("name", &C::name, "VARCHAR(512)", kNotNull | kIndexed),
          col("name_kana", &C::name_kana, "VARCHAR(512)"),
          col("corp_type", &C::corp_type, "VARCHAR(64)"),
          col("industry", &C::industry, "VARCHAR(256)"),
          col("industry_certainty", &C::industry_certainty, "VARCHAR(16)", kNone, text_default("不明")),
          col("prefecture", &C::prefecture, "VARCHAR(32)", kIndexed),
          col("city", &C::city, "VARCHAR(128)"),
          col("address", &C::address, "VARCHAR(512)"),
          col("postal_code", &C::postal_code, "VARCHAR(16)"),
          col("website", &C::website, "VARCHAR(512)"),
          col("description", &C::description, "TEXT"),
          col("services", &C::services, "TEXT"),
          col("phone", &C::phone, "VARCHAR(64)"),
          col("email", &C::email, "VARCHAR(256)", kIndexed),
          col("contact_form_url", &C::contact_form_url, "VARCHAR(512)"),
          col("press_url", &C::press_url, "VARCHAR(512)"),
          col("employees", &C::employees, "INTEGER"),
          col("employees_certainty", &C::employees_certainty, "VARCHAR(16)", kNone, text_default("不明")),
          col("capital", &C::capital, "INTEGER"),
          col("revenue", &C::revenue, "INTEGER"),
          col("founded_year", &C::founded_year, "INTEGER"),
          col("listed", &C::listed, "VARCHAR(32)"),
          col("size_bucket", &C::size_bucket, "VARCHAR(32)"),
          col("source", &C::source, "VARCHAR(64)"),
          col("source_url", &C::source_url, "VARCHAR(512)"),
          col("fetched_at", &C::fetched_at, "DATETIME"),
          col("confidence", &C::confidence, "VARCHAR(16)", kNone, text_default("低")),
          col("send_method", &C::send_method, "VARCHAR(16)", kNone, text_default("undecided")),
          col("safety_status", &C::safety_status, "VARCHAR(24)", kIndexed, text_default("未判定")),
          col("safety_reason", &C::safety_reason, "TEXT"),
          col("match_reason", &C::match_reason, "TEXT"),
          col("domain", &C::domain, "VARCHAR(256)", kIndexed),
          col("memo", &C::memo, "TEXT"),
          col("created_at", &C::created_at, "DATETIME", kDefaultNow),
          col("updated_at", &C::updated_at, "DATETIME", kRefreshed),
          col("legal_basis_json", &C::legal_basis_json, "TEXT"),
          col("safety_reason_code", &C::safety_reason_code, "VARCHAR(64)"),
          col("reading_json", &C::reading_json, "TEXT"),
          col("contact_name", &C::contact_name, "VARCHAR(128)"),
      },
      {{"uq_company_corpnum", {"corporate_number"}}},
      // An opt-out by address finds the companies it covers without reading every company.
      {{"ix_company_name_pref", {"name", "prefecture"}}, {"ix_company_email_folded", {"lower(trim(IFNULL(email, '')))"}}},
  };
  return t;
}

template <>
const Table<SuppressionEntry>& table<SuppressionEntry>() {
  using C = SuppressionEntry;
  // The (kind, value) unique set lets each kind hold a given value only once.
  static const Table<C> t{
      "suppression",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("kind", &C::kind, "VARCHAR(24)", kNotNull),
          col("value", &C::value, "VARCHAR(512)", kNotNull),
          col("reason", &C::reason, "VARCHAR(512)"),
          col("source", &C::source, "VARCHAR(64)", kNone, text_default("manual")),
          col("created_at", &C::created_at, "DATETIME", kDefaultNow),
          col("desktop_user", &C::desktop_user, "VARCHAR(128)", kDesktopUser),
      },
      {{"uq_suppression", {"kind", "value"}}},
      {},
  };
  return t;
}

template <>
const Table<Campaign>& table<Campaign>() {
  using C = Campaign;
  // Its defaults only apply to rows whose insert leaves those columns out; settings_json is read
  // through Campaign::settings.
  static const Table<C> t{
      "campaigns",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("name", &C::name, "VARCHAR(256)", kNotNull),
          col("mode", &C::mode, "VARCHAR(24)", kNone, text_default("dry_run")),
          col("status", &C::status, "VARCHAR(24)", kNone, text_default("draft")),
          col("settings_json", &C::settings_json, "TEXT"),
          col("created_at", &C::created_at, "DATETIME", kDefaultNow),
          col("updated_at", &C::updated_at, "DATETIME", kRefreshed),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<CampaignTarget>& table<CampaignTarget>() {
  using C = CampaignTarget;
  // The (campaign_id, company_id) unique set lets a company appear at most once in a campaign.
  // Both ids are foreign keys, which are enforced because acquire turns foreign_keys on for every
  // connection.
  static const Table<C> t{
      "campaign_targets",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("campaign_id", &C::campaign_id, "INTEGER", kIndexed, std::nullopt, "campaigns.id"),
          col("company_id", &C::company_id, "INTEGER", kIndexed, std::nullopt, "companies.id"),
          col("status", &C::status, "VARCHAR(24)", kNone, text_default("pending")),
          col("send_method", &C::send_method, "VARCHAR(16)", kNone, text_default("undecided")),
          col("to_address", &C::to_address, "VARCHAR(256)"),
          col("form_url", &C::form_url, "VARCHAR(512)"),
          col("subject", &C::subject, "VARCHAR(512)"),
          col("body", &C::body, "TEXT"),
          col("subject_options_json", &C::subject_options_json, "TEXT"),
          col("evidence_json", &C::evidence_json, "TEXT"),
          col("generator", &C::generator, "VARCHAR(32)"),
          col("skip_reason", &C::skip_reason, "TEXT"),
          col("approved_at", &C::approved_at, "DATETIME"),
          col("approved_by", &C::approved_by, "VARCHAR(128)"),
          col("created_at", &C::created_at, "DATETIME", kDefaultNow),
          col("updated_at", &C::updated_at, "DATETIME", kRefreshed),
          col("reason_code", &C::reason_code, "VARCHAR(64)"),
          col("resend_confirmed_at", &C::resend_confirmed_at, "DATETIME"),
      },
      {{"uq_target", {"campaign_id", "company_id"}}},
      // The campaign screen's counts by status, polled while a run works, read from the index alone.
      {{"ix_target_status", {"campaign_id", "status"}}},
  };
  return t;
}

template <>
const Table<Run>& table<Run>() {
  using C = Run;
  // dry_run defaults to the integer 1, which from_value reads back as true.
  static const Table<C> t{
      "runs",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("campaign_id", &C::campaign_id, "INTEGER", kIndexed, std::nullopt, "campaigns.id"),
          col("mode", &C::mode, "VARCHAR(24)"),
          col("status", &C::status, "VARCHAR(24)", kNone, text_default("running")),
          col("dry_run", &C::dry_run, "BOOLEAN", kNone, int_default(1)),
          col("counters_json", &C::counters_json, "TEXT"),
          col("message", &C::message, "TEXT"),
          col("started_at", &C::started_at, "DATETIME", kDefaultNow),
          col("finished_at", &C::finished_at, "DATETIME"),
          col("heartbeat_at", &C::heartbeat_at, "DATETIME", kDefaultNow),
          col("reason_code", &C::reason_code, "VARCHAR(64)"),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<SendResult>& table<SendResult>() {
  using C = SendResult;
  // Rows point at a run, a target and a company. The company's name is copied into company_name,
  // which feeds the trigram name index that init_db creates.
  static const Table<C> t{
      "send_results",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("run_id", &C::run_id, "INTEGER", kIndexed, std::nullopt, "runs.id"),
          col("target_id", &C::target_id, "INTEGER", kIndexed, std::nullopt, "campaign_targets.id"),
          col("company_id", &C::company_id, "INTEGER", kIndexed, std::nullopt, "companies.id"),
          col("company_name", &C::company_name, "VARCHAR(512)"),
          col("method", &C::method, "VARCHAR(16)"),
          col("destination", &C::destination, "VARCHAR(512)"),
          col("subject", &C::subject, "VARCHAR(512)"),
          col("body", &C::body, "TEXT"),
          col("message_id", &C::message_id, "VARCHAR(256)", kIndexed),
          col("result", &C::result, "VARCHAR(24)"),
          col("error", &C::error, "TEXT"),
          col("error_ja", &C::error_ja, "TEXT"),
          col("retry_count", &C::retry_count, "INTEGER", kNone, int_default(0)),
          col("account", &C::account, "VARCHAR(256)"),
          col("evidence_dir", &C::evidence_dir, "VARCHAR(512)"),
          col("evidence_json", &C::evidence_json, "TEXT"),
          col("dry_run", &C::dry_run, "BOOLEAN", kNone, int_default(1)),
          col("sent_at", &C::sent_at, "DATETIME", kIndexed | kDefaultNow),
          col("reason_code", &C::reason_code, "VARCHAR(64)", kIndexed),
          col("desktop_user", &C::desktop_user, "VARCHAR(128)", kIndexed | kDesktopUser),
      },
      {},
      // Covers the duplicate window and the sending limits, read for every company and send.
      {{"ix_send_results_window", {"sent_at", "dry_run", "result", "company_id", "destination"}}},
  };
  return t;
}

template <>
const Table<FormEvidence>& table<FormEvidence>() {
  using C = FormEvidence;
  // Each evidence row belongs to one send result through send_result_id.
  static const Table<C> t{
      "form_evidence",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("send_result_id", &C::send_result_id, "INTEGER", kIndexed, std::nullopt, "send_results.id"),
          col("url", &C::url, "VARCHAR(512)"),
          col("stage", &C::stage, "VARCHAR(32)"),
          col("screenshot_path", &C::screenshot_path, "VARCHAR(512)"),
          col("fields_json", &C::fields_json, "TEXT"),
          col("message", &C::message, "TEXT"),
          col("created_at", &C::created_at, "DATETIME", kDefaultNow),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<AutoReplyLog>& table<AutoReplyLog>() {
  using C = AutoReplyLog;
  // The recipient address, source message id and time are indexed for lookups by each of them.
  static const Table<C> t{
      "auto_reply_logs",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("to_address", &C::to_address, "VARCHAR(256)", kIndexed),
          col("subject", &C::subject, "VARCHAR(512)"),
          col("source_message_id", &C::source_message_id, "VARCHAR(256)", kIndexed),
          col("result", &C::result, "VARCHAR(24)"),
          col("reason", &C::reason, "TEXT"),
          col("error_ja", &C::error_ja, "TEXT"),
          col("at", &C::at, "DATETIME", kIndexed | kDefaultNow),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<InboxEvent>& table<InboxEvent>() {
  using C = InboxEvent;
  // Rows carry ids of the send result, company, campaign and target they are tied to. Only some of
  // these ids are indexed, and none are declared as foreign keys.
  static const Table<C> t{
      "inbox_events",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("kind", &C::kind, "VARCHAR(24)", kNotNull),
          col("address", &C::address, "VARCHAR(256)"),
          col("subject", &C::subject, "VARCHAR(512)"),
          col("mail_date", &C::mail_date, "DATETIME"),
          col("source_message_id", &C::source_message_id, "VARCHAR(256)"),
          col("our_message_id", &C::our_message_id, "VARCHAR(256)"),
          col("reason", &C::reason, "TEXT"),
          col("suppression_id", &C::suppression_id, "INTEGER"),
          col("at", &C::at, "DATETIME", kDefaultNow),
          col("sender", &C::sender, "VARCHAR(256)"),
          col("folder", &C::folder, "VARCHAR(256)"),
          col("uid", &C::uid, "INTEGER"),
          col("send_result_id", &C::send_result_id, "INTEGER", kIndexed),
          col("company_id", &C::company_id, "INTEGER", kIndexed),
          col("campaign_id", &C::campaign_id, "INTEGER", kIndexed),
          col("target_id", &C::target_id, "INTEGER"),
          col("channel", &C::channel, "VARCHAR(16)"),
          col("tie", &C::tie, "VARCHAR(24)"),
          col("reply_class", &C::reply_class, "VARCHAR(24)", kIndexed),
          col("class_source", &C::class_source, "VARCHAR(16)"),
          col("ai_class", &C::ai_class, "VARCHAR(24)"),
          col("needs_review", &C::needs_review, "BOOLEAN"),
          col("return_date", &C::return_date, "VARCHAR(10)"),
          col("body_text", &C::body_text, "TEXT"),
          col("handled_at", &C::handled_at, "DATETIME"),
      },
      {},
      // The name an earlier version gave it, so an existing database keeps one index.
      {{"ix_inbox_events_source", {"source_message_id"}}},
  };
  return t;
}

template <>
const Table<MailboxFolder>& table<MailboxFolder>() {
  using C = MailboxFolder;
  // The unique mailbox name keeps one row of UID state per folder.
  static const Table<C> t{
      "mailbox_folders",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("mailbox", &C::mailbox, "VARCHAR(512)", kNotNull),
          col("uidvalidity", &C::uidvalidity, "INTEGER"),
          col("last_uid", &C::last_uid, "INTEGER"),
          col("checked_at", &C::checked_at, "DATETIME"),
          col("updated_at", &C::updated_at, "DATETIME", kRefreshed),
      },
      {{"uq_mailbox_folders", {"mailbox"}}},
      {},
  };
  return t;
}

template <>
const Table<MailDomainCheck>& table<MailDomainCheck>() {
  using C = MailDomainCheck;
  // One row per domain, held there by the unique set.
  static const Table<C> t{
      "mail_domain_checks",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("domain", &C::domain, "VARCHAR(255)", kNotNull),
          col("verdict", &C::verdict, "VARCHAR(16)"),
          col("detail", &C::detail, "TEXT"),
          col("checked_at", &C::checked_at, "DATETIME", kDefaultNow),
      },
      {{"uq_mail_domain_checks", {"domain"}}},
      {},
  };
  return t;
}

template <>
const Table<AuditLog>& table<AuditLog>() {
  using C = AuditLog;
  // The actor defaults to "local-user" when an insert leaves it out; audit() always fills it in.
  static const Table<C> t{
      "audit_logs",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("at", &C::at, "DATETIME", kIndexed | kDefaultNow),
          col("actor", &C::actor, "VARCHAR(128)", kIndexed, text_default("local-user")),
          col("action", &C::action, "VARCHAR(128)", kIndexed),
          col("detail", &C::detail, "TEXT"),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<Setting>& table<Setting>() {
  using C = Setting;
  // The text key is the primary key, and write_setting's ON CONFLICT(key) upsert relies on that.
  static const Table<C> t{
      "settings",
      {
          col("key", &C::key, "VARCHAR(128)", kPrimaryKey),
          col("value_json", &C::value_json, "TEXT"),
          col("updated_at", &C::updated_at, "DATETIME", kRefreshed),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<DesktopUserName>& table<DesktopUserName>() {
  using C = DesktopUserName;
  // Keyed by the desktop user, so each user has at most one display name.
  static const Table<C> t{
      "desktop_user_names",
      {
          col("desktop_user", &C::desktop_user, "VARCHAR(128)", kPrimaryKey),
          col("display_name", &C::display_name, "VARCHAR(64)"),
          col("updated_at", &C::updated_at, "DATETIME", kRefreshed),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<SearchRun>& table<SearchRun>() {
  using C = SearchRun;
  // The scanned, fetched and excluded counters start at 0.
  static const Table<C> t{
      "search_runs",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("params_json", &C::params_json, "TEXT"),
          col("provider", &C::provider, "VARCHAR(64)"),
          col("status", &C::status, "VARCHAR(24)", kNone, text_default("running")),
          col("phase", &C::phase, "VARCHAR(128)", kNone, text_default("準備中")),
          col("scanned", &C::scanned, "INTEGER", kNone, int_default(0)),
          col("fetched", &C::fetched, "INTEGER", kNone, int_default(0)),
          col("excluded", &C::excluded, "INTEGER", kNone, int_default(0)),
          col("error", &C::error, "TEXT"),
          col("created_at", &C::created_at, "DATETIME", kDefaultNow),
          col("finished_at", &C::finished_at, "DATETIME"),
      },
      {},
      {},
  };
  return t;
}

template <>
const Table<SearchResult>& table<SearchResult>() {
  using C = SearchResult;
  // Links a search run to the companies it found, with a rank that defaults to 0.
  static const Table<C> t{
      "search_results",
      {
          col("id", &C::id, "INTEGER", kPrimaryKey),
          col("search_run_id", &C::search_run_id, "INTEGER", kIndexed, std::nullopt, "search_runs.id"),
          col("company_id", &C::company_id, "INTEGER", kIndexed, std::nullopt, "companies.id"),
          col("rank", &C::rank, "INTEGER", kNone, int_default(0)),
          col("match_reason", &C::match_reason, "TEXT"),
      },
      {},
      {},
  };
  return t;
}

namespace {

// Every declared table, referenced tables first.
template <class F>
void for_each_table(F&& f) {
  // A table that is left out of this list is neither created by schema_statements nor migrated by
  // add_missing_columns.
  f(table<Company>());
  f(table<SuppressionEntry>());
  f(table<Campaign>());
  f(table<CampaignTarget>());
  f(table<Run>());
  f(table<SendResult>());
  f(table<FormEvidence>());
  f(table<AutoReplyLog>());
  f(table<InboxEvent>());
  f(table<MailboxFolder>());
  f(table<MailDomainCheck>());
  f(table<AuditLog>());
  f(table<Setting>());
  f(table<DesktopUserName>());
  f(table<SearchRun>());
  f(table<SearchResult>());
}

// Every declared table with its columns, for the start-up migration.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> declared_columns() {
  // Holds pairs of table name and (column name, SQL type), in declaration order.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
  auto add = [&](const auto& t) {
    std::vector<std::pair<std::string, std::string>> cols;
    for (const auto& c : t.columns) cols.emplace_back(c.name, c.sql_type);
    out.emplace_back(t.name, std::move(cols));
  };
  for_each_table(add);
  return out;
}

}  // namespace

std::vector<std::string> add_missing_columns(sqlite::Connection& conn) {
  std::vector<std::string> added;
  for (const auto& [name, columns] : declared_columns()) {
    std::set<std::string> present;
    // Table names come from the declarations above, never from input.
    auto st = conn.prepare("PRAGMA table_info(" + name + ")");
    while (st.step()) present.insert(st.get_text(1));
    for (const auto& [column, type] : columns) {
      if (present.count(column)) continue;
      conn.exec("ALTER TABLE " + name + " ADD COLUMN " + column + " " + type);
      added.push_back(name + "." + column);
    }
  }
  return added;
}

// Yields, for each table in for_each_table order, its CREATE TABLE followed by its index
// statements.
std::vector<std::string> schema_statements() {
  std::vector<std::string> out;
  auto add = [&](const auto& t) {
    for (auto& s : ddl(t)) out.push_back(std::move(s));
  };
  for_each_table(add);
  return out;
}

// ---- engine ----------------------------------------------------------------------------------

struct Engine::Pool {
  // Used as a stack, so the most recently released connection is the next one reused.
  Guarded<std::vector<std::unique_ptr<sqlite::Connection>>> idle;
};

// The write lock of this process's writers: one turn at a time, held from a transaction's
// BEGIN IMMEDIATE to its end. A writer that finds it free and nobody waiting takes it at once;
// otherwise it lines up and the turn is handed to it directly when given back, never polled for
// (SQLite's own wait sleeps up to 100 ms between tries, so a waiter keeps losing the lock to
// writers that ask between them) and never taken by a writer that came later. A person's request
// goes before a background job's writes, which still get every kJobTurnEvery-th turn while
// requests wait, so a busy screen cannot stop a run.
struct Engine::Writers {
  // A waiter lives on the stack of the thread in enter_writers and is queued by pointer. It must
  // leave its queue, either through a grant or through the erase on timeout, before that frame
  // returns.
  struct Waiter {
    std::condition_variable handed;
    bool granted = false;
  };
  // taken is true while some session holds the turn. Both queues are served first in, first out.
  struct State {
    bool taken = false;
    std::deque<Waiter*> requests, jobs;
    int requests_in_a_row = 0;  // turns handed to requests while a job waited
  };
  Guarded<State> state;
};

// Copies the write-ahead log back into the database on a thread of its own, so that no writer
// holds up the ones behind it while a large log is copied after its commit.
struct Engine::Checkpoints {
  // due collapses any number of requests made before the worker wakes into one checkpoint. stop is
  // set only by the destructor.
  struct State {
    bool due = false, stop = false;
  };
  Guarded<State> state;
  std::condition_variable changed;
  std::thread worker;  // started with the first checkpoint
};

namespace {
// Connections released while this many are already idle are destroyed instead of kept.
constexpr size_t kMaxIdle = 8;
// Pages in the log after which it is copied back (SQLite's own default).
constexpr int kCheckpointPages = 1000;
// While requests wait for the writers' turn, every this-many-th turn goes to a waiting job.
constexpr int kJobTurnEvery = 4;
// How long a statement waits for a lock before it fails with "database is locked".
constexpr std::chrono::milliseconds kBusyLimit{30'000};

std::string path_from_url(const std::string& url) {
  const std::string prefix = "sqlite:///";
  if (!text::starts_with(url, prefix)) throw std::runtime_error("対応していないデータベースアドレスです: " + url);
  const std::string p = url.substr(prefix.size());
  return p.empty() ? ":memory:" : p;
}
}  // namespace

// The URL is parsed here, so a bad address throws at construction. No connection is opened until
// acquire.
Engine::Engine(std::string url)
    : url_(std::move(url)),
      path_(path_from_url(url_)),
      pool_(std::make_unique<Pool>()),
      writers_(std::make_unique<Writers>()),
      checkpoints_(std::make_unique<Checkpoints>()) {}

// Stop is set under the lock before the wake-up, so the worker either sees it on its next check or
// wakes to it. The join waits for a checkpoint already under way.
Engine::~Engine() {
  checkpoints_->state.with_lock([](auto& st) { st.stop = true; });
  checkpoints_->changed.notify_all();
  if (checkpoints_->worker.joinable()) checkpoints_->worker.join();
}

// Called from a connection's WAL commit hook. It marks a checkpoint as due and starts the worker
// on the first call, but not once stop is set.
void Engine::checkpoint_soon() {
  const bool start = checkpoints_->state.with_lock([&](auto& st) {
    st.due = true;
    return !checkpoints_->worker.joinable() && !st.stop;
  });
  if (start) {
    checkpoints_->worker = std::thread([this] {
      pthread_setname_np(pthread_self(), "checkpoint");
      std::unique_ptr<sqlite::Connection> conn;
      for (;;) {
        // The wait returns when a checkpoint is due or stop is set. due is cleared in the same
        // locked step, so commits that arrive during the checkpoint cause one more pass.
        bool stop = false;
        checkpoints_->state.wait(
            checkpoints_->changed, [](const auto& st) { return st.due || st.stop; },
            [&](auto& st) {
              stop = st.stop;
              st.due = false;
            });
        if (stop) return;
        // The worker opens its own connection on first use, outside the pool. After a failure that
        // connection is dropped and a fresh one is opened on the next pass.
        try {
          if (!conn) {
            conn = std::make_unique<sqlite::Connection>(path_);
            conn->wait_when_busy(kBusyLimit);
          }
          // Passive: copies what no reader still needs, and never waits for a writer.
          conn->exec("PRAGMA wal_checkpoint(PASSIVE)");
        } catch (const std::exception& e) {
          logging::get_logger("api").warning("データベースのログを書き戻せませんでした: %s", e.what());
          conn.reset();
        }
      }
    });
  }
  // The notify happens after the lock is released, and it also wakes a worker that was already
  // running.
  checkpoints_->changed.notify_all();
}

// Idle connections keep the settings made when they were opened. A new one waits up to kBusyLimit
// on locks, asks for a checkpoint once a commit leaves the log at 1000 pages or more, switches to
// WAL, and turns on foreign keys, which SQLite sets per connection.
std::unique_ptr<sqlite::Connection> Engine::acquire() {
  auto reused = pool_->idle.with_lock([](auto& idle) -> std::unique_ptr<sqlite::Connection> {
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  });
  if (reused) return reused;
  auto c = std::make_unique<sqlite::Connection>(path_);
  c->wait_when_busy(kBusyLimit);
  c->on_wal_commit([this](int pages) {
    if (pages >= kCheckpointPages) checkpoint_soon();
  });
  c->exec("PRAGMA journal_mode=WAL");
  c->exec("PRAGMA foreign_keys=ON");
  return c;
}

// Any open transaction is rolled back, so the next borrower never inherits one. A connection whose
// rollback throws is destroyed rather than pooled.
void Engine::release(std::unique_ptr<sqlite::Connection> conn) {
  if (!conn) return;
  if (conn->in_transaction()) {
    try {
      conn->exec("ROLLBACK");
    } catch (...) {
      return;  // a connection in an unknown state is dropped
    }
  }
  pool_->idle.with_lock([&](auto& idle) {
    if (idle.size() < kMaxIdle) idle.push_back(std::move(conn));
  });
}

// Returns true when the caller holds the turn, and the caller must then call leave_writers once.
// The fast path is taken only when nobody holds the turn and nobody is queued, so a newcomer never
// overtakes a waiter.
bool Engine::enter_writers(std::chrono::steady_clock::time_point deadline, bool background) {
  Writers::Waiter me;
  const bool free = writers_->state.with_lock([&](Writers::State& st) {
    if (!st.taken && st.requests.empty() && st.jobs.empty()) return st.taken = true;
    (background ? st.jobs : st.requests).push_back(&me);
    return false;
  });
  if (free) return true;
  // The waiter blocks on its own condition variable until leave_writers grants it the turn or the
  // deadline passes.
  if (writers_->state.wait_until(me.handed, deadline, [&](const Writers::State&) { return me.granted; })) return true;
  // Out of time: leave the line, unless the turn was handed over just now.
  return writers_->state.with_lock([&](Writers::State& st) {
    if (me.granted) return true;
    auto& line = background ? st.jobs : st.requests;
    line.erase(std::find(line.begin(), line.end(), &me));
    return false;
  });
}

// With both queues non-empty and the counter at 0, the next three turns go to requests, raising
// the counter to 1, 2 and 3. At 3, which reaches kJobTurnEvery - 1, the fourth turn goes to a job
// and the counter resets, giving R, R, R, J. The counter only grows while a job is waiting.
void Engine::leave_writers() {
  writers_->state.with_lock([](Writers::State& st) {
    Writers::Waiter* next = nullptr;
    const bool job_due = !st.jobs.empty() && (st.requests.empty() || st.requests_in_a_row >= kJobTurnEvery - 1);
    if (job_due) {
      next = st.jobs.front();
      st.jobs.pop_front();
      st.requests_in_a_row = 0;
    } else if (!st.requests.empty()) {
      next = st.requests.front();
      st.requests.pop_front();
      if (!st.jobs.empty()) ++st.requests_in_a_row;
    }
    // With nobody queued the turn is simply freed, and the next enter_writers takes the fast path.
    if (!next) {
      st.taken = false;
      return;
    }
    // Handed over under the lock: the waiter cannot give up its place in between.
    next->granted = true;
    next->handed.notify_one();
  });
}

// Counts queued writers only; the one holding the turn is not included.
size_t Engine::writers_waiting() {
  return writers_->state.with_lock([](const Writers::State& st) { return st.requests.size() + st.jobs.size(); });
}

namespace {
// The process-wide engine, built lazily and replaced only after reset_engine.
Guarded<std::shared_ptr<Engine>> g_engine;
}  // namespace

// Built from the configured database_url on first call. Callers hold a shared_ptr, so sessions
// made before a reset keep their old engine alive.
std::shared_ptr<Engine> get_engine() {
  return g_engine.with_lock([](std::shared_ptr<Engine>& engine) {
    if (!engine) engine = std::make_shared<Engine>(config::get_settings()->database_url);
    return engine;
  });
}

// Only drops the shared pointer; the next get_engine builds a new engine from the current
// settings.
void reset_engine() {
  g_engine.with_lock([](auto& engine) { engine.reset(); });
}

namespace {

// The history's company filter matches any part of a name. Japanese names have no spaces to
// split words at, so the index holds every three characters of each name; the triggers keep
// it in step with the table.
constexpr const char* kNameIndex = "send_results_names";
// An external-content FTS5 table over send_results.company_name, with rowid equal to the row id
// and a trigram tokenizer. The delete and update triggers feed FTS5's 'delete' command the old
// name, which must match what was indexed for the entry to be removed.
const char* const kNameIndexStatements[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS send_results_names USING fts5(company_name, content='send_results', "
    "content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS send_results_names_ai AFTER INSERT ON send_results BEGIN "
    "INSERT INTO send_results_names(rowid, company_name) VALUES (new.id, new.company_name); END",
    "CREATE TRIGGER IF NOT EXISTS send_results_names_ad AFTER DELETE ON send_results BEGIN "
    "INSERT INTO send_results_names(send_results_names, rowid, company_name) VALUES ('delete', old.id, old.company_name); "
    "END",
    "CREATE TRIGGER IF NOT EXISTS send_results_names_au AFTER UPDATE OF company_name ON send_results BEGIN "
    "INSERT INTO send_results_names(send_results_names, rowid, company_name) VALUES ('delete', old.id, old.company_name); "
    "INSERT INTO send_results_names(rowid, company_name) VALUES (new.id, new.company_name); END",
};

// step() returns true when a row matches, so a missing table gives false.
bool table_exists(sqlite::Connection& conn, const std::string& name) {
  auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.step();
}

}  // namespace

// Runs on a pooled connection directly with its own BEGIN IMMEDIATE, without taking the writers'
// turn, so SQLite's busy wait handles contention. Every step sits in one transaction, so a failure
// leaves no partial schema.
void init_db() {
  auto engine = get_engine();
  auto conn = engine->acquire();
  conn->exec("BEGIN IMMEDIATE");
  std::vector<std::string> added;
  try {
    // Tables first, then the columns an older database lacks, then the indexes (which may be
    // over those columns).
    const auto statements = schema_statements();
    for (const auto& stmt : statements)
      if (text::starts_with(stmt, "CREATE TABLE")) conn->exec(stmt);
    added = add_missing_columns(*conn);
    for (const auto& stmt : statements)
      if (!text::starts_with(stmt, "CREATE TABLE")) conn->exec(stmt);
    // A database from before the name index gets it filled from the rows it already has.
    const bool fill_names = !table_exists(*conn, kNameIndex);
    for (const char* stmt : kNameIndexStatements) conn->exec(stmt);
    // FTS5's 'rebuild' command refills the index from the current send_results rows.
    if (fill_names) conn->exec("INSERT INTO send_results_names(send_results_names) VALUES ('rebuild')");
    conn->exec("COMMIT");
  } catch (...) {
    // On failure the connection is not returned to the pool; it is destroyed when conn leaves
    // scope.
    conn->exec("ROLLBACK");
    throw;
  }
  engine->release(std::move(conn));
  // Columns are logged as "table.column", for example "runs.reason_code".
  if (!added.empty()) logging::get_logger("api").info("データベースに列を追加しました: %s", text::join(added, ", "));
}

// ---- sessions --------------------------------------------------------------------------------

Session::Session() : engine_(get_engine()), conn_(engine_->acquire()) {}

// Returns the connection to the pool, where any open transaction is rolled back, and gives back a
// held turn.
Session::~Session() { close(); }

// turn_ is moved and cleared in the source, so only the new session leaves the writers' queue.
Session::Session(Session&& other) noexcept
    : engine_(std::move(other.engine_)), conn_(std::move(other.conn_)), turn_(std::exchange(other.turn_, false)) {}

// The connection is released first so that end_turn_if_done, seeing no connection, gives the turn
// back. A moved-from session has neither connection nor turn, so this does nothing for it.
void Session::close() {
  if (conn_ && engine_) engine_->release(std::move(conn_));
  conn_.reset();
  end_turn_if_done();
}


namespace {
// When set, even a read-only first statement begins an IMMEDIATE transaction under the writers'
// turn. A transaction that reads and then writes therefore holds the write lock from its start.
thread_local bool t_write_intent = false;
// Writers' turns held by sessions of this thread.
thread_local int t_turns = 0;
}  // namespace

// The earlier value is saved and restored, so the guards nest.
WriteIntent::WriteIntent() : previous_(t_write_intent) { t_write_intent = true; }
WriteIntent::~WriteIntent() { t_write_intent = previous_; }

namespace {
thread_local bool t_light_commits = false;
thread_local bool t_background = false;
}

// While set, the sessions of this thread queue for the writers' turn as background jobs.
BackgroundWrites::BackgroundWrites() : previous_(t_background) { t_background = true; }
BackgroundWrites::~BackgroundWrites() { t_background = previous_; }

// The flag is applied through flush_commits when each transaction begins.
LightCommits::LightCommits(bool light) : previous_(t_light_commits) { t_light_commits = light; }
LightCommits::~LightCommits() { t_light_commits = previous_; }

// Does nothing inside an open transaction, so only the first statement decides the kind of
// transaction. Reads without write intent begin DEFERRED and take no turn. If the turn cannot be
// had within kBusyLimit, this throws SQLITE_BUSY, the same code SQLite's own lock timeout gives.
void Session::begin_if_needed(bool writes) {
  if (conn_->in_transaction()) return;
  conn_->flush_commits(!t_light_commits);
  if (!writes && !t_write_intent) {
    conn_->exec("BEGIN DEFERRED");
    return;
  }
  // A second writing session of a thread that already holds the turn does not line up behind
  // itself; SQLite's own wait decides, as it would between processes.
  if (!turn_ && t_turns == 0) {
    if (!engine_->enter_writers(std::chrono::steady_clock::now() + kBusyLimit, t_background))
      throw sqlite::Error(SQLITE_BUSY, "begin: database is locked");
    turn_ = true;
    ++t_turns;
  }
  // If BEGIN fails no transaction is open, so end_turn_if_done gives back the turn taken just
  // above.
  try {
    conn_->exec("BEGIN IMMEDIATE");
  } catch (...) {
    end_turn_if_done();
    throw;
  }
}

// The turn is kept while this session's transaction is open. t_turns drops with it, so the
// thread's next writing session queues again.
void Session::end_turn_if_done() {
  if (!turn_ || (conn_ && conn_->in_transaction())) return;
  turn_ = false;
  --t_turns;
  engine_->leave_writers();
}

// The statement is compiled before any transaction begins, so bad SQL throws without starting a
// transaction or taking the turn. read_only() decides whether the first statement counts as a
// write.
sqlite::Statement Session::prepare(std::string_view sql) {
  if (!conn_) throw std::runtime_error("session is closed");
  auto stmt = conn_->prepare(sql);
  begin_if_needed(!stmt.read_only());
  return stmt;
}

// Steps until the statement is done, discarding any rows. Returns the connection's changes() count
// from SQLite.
int Session::exec(std::string_view sql, const std::vector<sqlite::Value>& params) {
  auto stmt = prepare(sql);
  stmt.bind_all(params);
  while (stmt.step()) {
  }
  return conn_->changes();
}

// Returns the first column of the first row, or nullopt when no row comes back.
std::optional<sqlite::Value> Session::scalar(std::string_view sql, const std::vector<sqlite::Value>& params) {
  auto stmt = prepare(sql);
  stmt.bind_all(params);
  if (!stmt.step()) return std::nullopt;
  return stmt.get(0);
}

// Both no row and a non-integer value give 0, so NULL, or a real such as an AVG result, counts as
// 0.
long long Session::count(std::string_view sql, const std::vector<sqlite::Value>& params) {
  auto v = scalar(sql, params);
  if (!v) return 0;
  if (auto* i = std::get_if<long long>(&*v)) return *i;
  return 0;
}

long long Session::last_insert_rowid() { return conn_->last_insert_rowid(); }

// The turn is given back only after COMMIT succeeds. If COMMIT throws, the turn stays held until
// rollback or close.
void Session::commit() {
  if (conn_ && conn_->in_transaction()) conn_->exec("COMMIT");
  end_turn_if_done();
}

// A session without an open transaction only gives back its turn.
void Session::rollback() {
  if (conn_ && conn_->in_transaction()) conn_->exec("ROLLBACK");
  end_turn_if_done();
}

// ---- audit and settings rows -----------------------------------------------------------------

void audit(Session& s, const std::string& action, const std::optional<Json>& detail, const std::string& actor) {
  // The actor falls back to desktop::user(), and the detail is passed through secrets::redact
  // before it is stored. The row is inserted through the caller's session, so it commits or rolls
  // back with the caller's transaction.
  AuditLog entry;
  entry.actor = actor.empty() ? desktop::user() : actor;
  entry.action = action;
  if (detail) {
    std::string text;
    try {
      // Redacted JSON is dumped with spacing, then cut with text::utf8_prefix at 4000.
      text = json::dumps_spaced(secrets::redact(*detail));
    } catch (...) {
      // A detail without a JSON form is stored as plain masked text.
      text = secrets::redact(std::string_view(detail->dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    entry.detail = text::utf8_prefix(text, 4000);
  }
  insert(s, entry);
}

// nullopt means no row for the key. A row whose value is NULL or not text gives an empty string.
std::optional<std::string> read_setting(Session& s, const std::string& key) {
  auto v = s.scalar("SELECT value_json FROM settings WHERE key = ?", {key});
  if (!v) return std::nullopt;
  if (auto* t = std::get_if<std::string>(&*v)) return *t;
  return std::string();
}

// Inserts the key or overwrites its value, setting updated_at to the same UTC text on both paths.
void write_setting(Session& s, const std::string& key, const std::string& value_json) {
  const std::string now = clock::utcnow_text();
  s.exec("INSERT INTO settings (key, value_json, updated_at) VALUES (?, ?, ?) "
         "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
         {key, value_json, now});
}

}  // namespace voramo::models
