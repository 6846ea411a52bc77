// The tables, their records, database sessions and the audit trail.
//
// Records are plain structs. Each table is declared once (columns, types, defaults, indexes,
// constraints); the same declaration creates the table and loads and saves the record.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/desktop_user.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/db.h"
#include "platform/pg.h"
#include "platform/sqlite.h"

namespace voramo::models {

using clock::utcnow;
using OptInt = std::optional<long long>;
using OptText = std::optional<std::string>;
using OptBool = std::optional<bool>;

// ---- records -------------------------------------------------------------------------------

struct Company {
  OptInt id;
  OptText corporate_number;
  std::string name;
  OptText name_kana, corp_type, industry, industry_certainty, prefecture, city, address, postal_code, website,
      description, services, phone, email, contact_form_url, press_url;
  OptInt employees;
  OptText employees_certainty;
  OptInt capital, revenue, founded_year;
  OptText listed, size_bucket, source, source_url, fetched_at, confidence, send_method, safety_status,
      safety_reason, match_reason, domain, memo, created_at, updated_at;
  // Where the website reading found `email`: {"email", "page_url", "fetched_at", "excerpt",
  // "page_sha256"}; absent for addresses from other sources.
  OptText legal_basis_json;
  // The reason code of the stored verdict (reason_codes.h); absent for a sendable company and
  // for verdicts stored by an earlier version.
  OptText safety_reason_code;
  // The last reading of the company's website: {"at", "website", "pages", "robots_refused",
  // "found_emails", "email_reason", "error"}, so the screen can say what was read when nothing
  // was found.
  OptText reading_json;
  // The contact person a list named (a CSV's 担当者名), used in the greeting.
  OptText contact_name;
};

struct SuppressionEntry {
  OptInt id;
  std::string kind;
  std::string value;
  OptText reason, source, created_at;
  OptText desktop_user;  // who added it
};

struct Campaign {
  OptInt id;
  std::string name;
  OptText mode, status, settings_json, created_at, updated_at;
  Json settings() const;  // parsed settings_json, {} when absent or damaged
};

struct CampaignTarget {
  OptInt id;
  OptInt campaign_id, company_id;
  OptText status, send_method, to_address, form_url, subject, body, subject_options_json, evidence_json, generator,
      skip_reason, approved_at, approved_by, created_at, updated_at;
  OptText reason_code;  // why it was skipped, refused or stopped (reason_codes.h)
  // When a person approved it knowing that an earlier send to the company was never confirmed
  // (the company may receive it twice); cleared once the runner has tried it.
  OptText resend_confirmed_at;
};

struct Run {
  OptInt id;
  OptInt campaign_id;
  OptText mode, status;
  OptBool dry_run;
  OptText counters_json, message, started_at, finished_at, heartbeat_at;
  OptText reason_code;  // why the run stopped, when a rule stopped it
  OptText desktop_user;  // the desktop the run works on
};

struct SendResult {
  OptInt id;
  OptInt run_id, target_id, company_id;
  OptText company_name, method, destination, subject, body, message_id, result, error, error_ja;
  OptInt retry_count;
  OptText account, evidence_dir, evidence_json;
  OptBool dry_run;
  OptText sent_at;
  OptText reason_code;  // of a skip or refusal (reason_codes.h)
  OptText desktop_user;  // whose desktop made the attempt
};

struct FormEvidence {
  OptInt id;
  OptInt send_result_id;
  OptText url, stage, screenshot_path, fields_json, message, created_at;
  OptText desktop_user;  // whose evidence folder holds the screenshot (a team shares the rows, not the files)
};

struct AutoReplyLog {
  OptInt id;
  OptText to_address, subject, source_message_id, result, reason, error_ja, at;
  OptText desktop_user;  // whose desktop answered
};

// One decision about a received mail that concerns our sends: a reply, an opt-out, a bounce, an
// automatic answer. A reply carries its class and the send it answers.
struct InboxEvent {
  OptInt id;
  std::string kind;  // inbox::Kind code
  OptText address, subject, mail_date, source_message_id, our_message_id, reason;
  OptInt suppression_id;
  OptText at;
  OptText sender, folder;
  OptInt uid;
  OptInt send_result_id, company_id, campaign_id, target_id;
  OptText channel;       // of the send it answers: "email", "form"
  OptText tie;           // how it was tied to that send: "message_id", "subject", "address", "domain"
  OptText reply_class;   // ReplyClass code; absent for what is no reply (temporary delays)
  OptText class_source;  // "rules", "ai", "user"
  OptText ai_class;      // the chat model's opinion, when asked
  OptBool needs_review;  // the rules were unsure whether it asks us to stop
  OptText return_date;   // of an out-of-office reply, "YYYY-MM-DD"
  OptText body_text;     // what the person wrote, above the quoted original
  OptText handled_at;
};

// How far the mailbox check has read one folder of one account.
struct MailboxFolder {
  OptInt id;
  std::string mailbox;  // "user@host:port/folder"
  OptInt uidvalidity, last_uid;
  OptText checked_at, updated_at;
};

// What DNS said about a mail domain, for a day: whether mail to it can be delivered at all.
struct MailDomainCheck {
  OptInt id;
  std::string domain;  // lower case, A-labels
  OptText verdict;     // recipient_check verdict code ("mx", "address", "nxdomain", "null_mx", "no_host")
  OptText detail;      // the hosts found, for the screens
  OptText checked_at;
};

struct AuditLog {
  OptInt id;
  OptText at, actor, action, detail;
};

struct Setting {
  std::string key;
  OptText value_json, updated_at;
};

// The name a desktop user chose to be shown by in the records (the sender profile's display name).
struct DesktopUserName {
  std::string desktop_user;
  OptText display_name, updated_at;
};

struct SearchRun {
  OptInt id;
  OptText params_json, provider, status, phase;
  OptInt scanned, fetched, excluded;
  OptText error, created_at, finished_at;
  OptText desktop_user;  // the desktop the search works on
};

struct SearchResult {
  OptInt id;
  OptInt search_run_id, company_id, rank;
  OptText match_reason;
};

// ---- table declarations --------------------------------------------------------------------

enum ColumnFlags : unsigned {
  kNone = 0,
  kPrimaryKey = 1u << 0,
  kNotNull = 1u << 1,
  kIndexed = 1u << 2,
  kUnique = 1u << 3,      // single-column uniqueness is declared through Table::uniques instead
  kDefaultNow = 1u << 4,  // utcnow() on insert when absent
  kRefreshed = 1u << 5,   // utcnow() on every update
  kDesktopUser = 1u << 6, // this desktop's user (desktop_user.h) on insert when absent
};

template <class R>
struct Column {
  std::string name;
  std::string sql_type;
  unsigned flags = kNone;
  std::string references;  // "table.id" for a foreign key
  std::function<sqlite::Value(const R&)> get;
  std::function<void(R&, const sqlite::Value&)> set;
  std::optional<sqlite::Value> default_value;  // applied on insert when absent
};

template <class R>
struct Table {
  std::string name;
  std::vector<Column<R>> columns;
  std::vector<std::pair<std::string, std::vector<std::string>>> uniques;  // constraint name, columns
  // Composite indexes: columns, or an expression the queries use exactly as written.
  std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
};

template <class R>
const Table<R>& table();

// The two databases the declarations are written for: SQLite (this desktop's file) and
// PostgreSQL (a database a team shares).
enum class Dialect { kSqlite, kPostgresql };

// DDL of every table, in creation order.
std::vector<std::string> schema_statements(Dialect dialect = Dialect::kSqlite);

// Every declared table as stored: its columns in order and its key, referenced tables first.
struct StoredTable {
  std::string name;
  std::vector<std::string> columns;
  std::vector<bool> textual;  // per column: holds text in PostgreSQL (dates are text in both)
  std::string key;            // the primary key's column
  bool integer_key = true;
};
std::vector<StoredTable> stored_tables();

// Creates on a PostgreSQL database whatever of the schema it lacks, with the same start-up
// rules as the SQLite file (tables, then the columns an older schema lacks, then indexes),
// inside the caller's transaction. Returns "table.column" of each column added.
std::vector<std::string> create_postgresql_schema(pg::Connection& conn);

// Columns a database made by an earlier version lacks are added at start-up (all such columns
// accept null). Returns "table.column" of each column added.
std::vector<std::string> add_missing_columns(sqlite::Connection& conn);

// ---- engine and sessions -------------------------------------------------------------------

class Session;

// The process-wide database: a path and a small pool of connections.
class Engine {
 public:
  explicit Engine(std::string url);
  ~Engine();
  const std::string& url() const { return url_; }
  const std::string& path() const { return path_; }
  std::unique_ptr<sqlite::Connection> acquire();
  void release(std::unique_ptr<sqlite::Connection> conn);
  // A PostgreSQL database a team shares (DATABASE_URL=postgresql://...) instead of the file.
  bool postgresql() const { return postgresql_; }
  std::unique_ptr<pg::Connection> acquire_pg();
  void release(std::unique_ptr<pg::Connection> conn);

  // The write lock of this process's writers: one turn at a time, held from a transaction's
  // BEGIN IMMEDIATE to its end, handed on in the order asked, a person's request before a
  // background job's writes. False when the turn did not come by the deadline.
  bool enter_writers(std::chrono::steady_clock::time_point deadline, bool background = false);
  void leave_writers();
  // How many writers wait for the turn now.
  size_t writers_waiting();

 private:
  struct Pool;
  struct Writers;
  struct Checkpoints;
  void checkpoint_soon();
  std::string url_, path_;
  bool postgresql_ = false;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Writers> writers_;
  std::unique_ptr<Checkpoints> checkpoints_;
};

std::shared_ptr<Engine> get_engine();
void reset_engine();
void init_db();

// A unit of work on one connection. The transaction begins with the first statement;
// commit() stores the work; whatever was not committed is rolled back when the session ends.
// A session belongs to one thread.
class Session {
 public:
  Session();
  ~Session();
  Session(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  db::Statement prepare(std::string_view sql);
  Dialect dialect() const { return engine_ && engine_->postgresql() ? Dialect::kPostgresql : Dialect::kSqlite; }
  // Runs a statement that returns no rows; the number of changed rows.
  int exec(std::string_view sql, const std::vector<sqlite::Value>& params = {});
  // First column of the first row, or nullopt.
  std::optional<sqlite::Value> scalar(std::string_view sql, const std::vector<sqlite::Value>& params = {});
  long long count(std::string_view sql, const std::vector<sqlite::Value>& params = {});
  // Runs an INSERT and returns the key the database gave the new row (column `key`).
  long long insert_returning(std::string_view sql, const std::vector<sqlite::Value>& params, const std::string& key);
  void commit();
  void rollback();
  void close();

 private:
  void begin_if_needed(bool writes);
  bool in_transaction() const;
  // Ends the PostgreSQL transaction ("COMMIT" or "ROLLBACK") and gives the team's write lock back.
  void end_pg_transaction(const char* how);
  // Gives the writers' turn back once no transaction is open any more.
  void end_turn_if_done();
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::unique_ptr<pg::Connection> pg_;
  bool turn_ = false;        // this session holds the writers' turn
  bool pg_open_ = false;     // a PostgreSQL transaction is open
  bool pg_writing_ = false;  // ... and has written its mark on the team's counter
  bool pg_locked_ = false;   // this connection holds the team's write lock
  bool pg_lost_ = false;     // the connection broke and was dropped
};

inline Session session_scope() { return Session(); }

// Marks the current thread as one whose sessions write. A transaction that reads first and
// writes later cannot take the write lock once another connection has committed after its
// read (the database answers "busy" at once, without waiting), so such sessions take the
// write lock with their first statement and wait for it there instead. Transactions whose
// first statement writes do that on any thread; threads without the mark only read, and
// readers never wait for a writer.
class WriteIntent {
 public:
  WriteIntent();
  ~WriteIntent();
  WriteIntent(const WriteIntent&) = delete;
  WriteIntent& operator=(const WriteIntent&) = delete;

 private:
  bool previous_;
};

// Marks the current thread's commits as ones a power cut may undo (the last few, whole: never
// a part of one) in exchange for not waiting for the disk at each one; a crash of the process
// loses none of them, and any later full commit puts them on the disk with it. For work that
// is done again after a restart (a search's results, counters); never for what guards a send
// or what the user was told is saved, which scopes back to full commits.
class LightCommits {
 public:
  explicit LightCommits(bool light = true);
  ~LightCommits();
  LightCommits(const LightCommits&) = delete;
  LightCommits& operator=(const LightCommits&) = delete;

 private:
  bool previous_;
};

// Marks the current thread as a background job's (a campaign run, a search, the inbox): while
// a person's request waits for the writers' turn, the job's transactions let it go first (a
// job still gets one turn in a few, so a busy screen never stops a run).
class BackgroundWrites {
 public:
  BackgroundWrites();
  ~BackgroundWrites();
  BackgroundWrites(const BackgroundWrites&) = delete;
  BackgroundWrites& operator=(const BackgroundWrites&) = delete;

 private:
  bool previous_;
};

// ---- record operations ---------------------------------------------------------------------

template <class R>
void insert(Session& s, R& record);
template <class R>
void update(Session& s, R& record);
// Writes only the named columns of a stored record (and its refreshed time): the indexes over
// the other columns are not rewritten.
template <class R>
void update_columns(Session& s, R& record, std::initializer_list<std::string_view> names);
template <class R>
void remove(Session& s, const R& record);
template <class R>
std::optional<R> get(Session& s, long long id);
// Records matching a condition written by the caller with ? placeholders (never input text):
// `select<Company>(s, "WHERE email = ? ORDER BY id", {email})`.
template <class R>
std::vector<R> select(Session& s, std::string_view tail = {}, const std::vector<sqlite::Value>& params = {});
template <class R>
std::optional<R> first(Session& s, std::string_view tail, const std::vector<sqlite::Value>& params = {});

// Value conversions used by the declarations.
sqlite::Value to_value(const OptInt& v);
sqlite::Value to_value(const OptText& v);
sqlite::Value to_value(const OptBool& v);
sqlite::Value to_value(const std::string& v);

// ---- audit ---------------------------------------------------------------------------------

// Adds one audit entry to the session (stored with the caller's next commit).
// Without an actor, the entry names this desktop's user.
void audit(Session& s, const std::string& action, const std::optional<Json>& detail = std::nullopt,
           const std::string& actor = "");

// Settings row "app" text, or nullopt.
std::optional<std::string> read_setting(Session& s, const std::string& key);
void write_setting(Session& s, const std::string& key, const std::string& value_json);

}  // namespace voramo::models

#include "app/base/models_impl.h"
