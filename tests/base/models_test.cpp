#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/base/models.h"
#include "support/postgres.h"
#include "support/test_support.h"

using namespace voramo;
using namespace voramo::models;
using voramo::testing::TestDatabase;

namespace {
bool violates_constraint(const std::function<void()>& f) {
  try {
    f();
  } catch (const sqlite::Error& e) {
    return e.is_constraint();
  } catch (const voramo::pg::Error& e) {
    return e.is_constraint();
  }
  return false;
}

long long add_company(Session& s, std::optional<std::string> corp, const std::string& name = "株式会社テスト") {
  Company c;
  c.name = name;
  c.corporate_number = std::move(corp);
  insert(s, c);
  return *c.id;
}
}  // namespace

// Each refused statement ends its session: PostgreSQL takes nothing more in a transaction after
// a failed statement (SQLite would).
TEST(Models, UniqueConstraints) {
  TestDatabase db;
  {
    auto s = session_scope();
    add_company(s, std::nullopt);
    add_company(s, std::nullopt);  // any number of companies without corporate number
    add_company(s, "1234567890123");
    SuppressionEntry e{std::nullopt, "email", "a@b.jp"};
    insert(s, e);
    EXPECT_EQ(e.source, "manual");
    s.commit();
  }
  {
    auto s = session_scope();
    EXPECT_TRUE(violates_constraint([&] { add_company(s, "1234567890123"); }));
  }
  auto s = session_scope();
  SuppressionEntry dup{std::nullopt, "email", "a@b.jp"};
  EXPECT_TRUE(violates_constraint([&] { insert(s, dup); }));
}

TEST(Models, ForeignKeysBlockDeletingReferencedRows) {
  TestDatabase db;
  auto s = session_scope();
  const long long cid = add_company(s, std::nullopt);
  SearchRun run;
  insert(s, run);
  EXPECT_EQ(run.status, "running");
  EXPECT_EQ(run.phase, "準備中");
  SearchResult r;
  r.search_run_id = run.id;
  r.company_id = cid;
  insert(s, r);
  s.commit();
  {
    auto refused = session_scope();
    EXPECT_TRUE(violates_constraint([&] { refused.exec("DELETE FROM companies WHERE id = ?", {cid}); }));
  }
  s.exec("DELETE FROM search_results");
  EXPECT_EQ(s.exec("DELETE FROM companies WHERE id = ?", {cid}), 1);
  s.commit();
}

TEST(Models, DefaultsTimesAndRefresh) {
  TestDatabase db;
  auto s = session_scope();
  Company c;
  c.name = "テスト商事";
  insert(s, c);
  EXPECT_EQ(c.safety_status, "未判定");
  EXPECT_EQ(c.send_method, "undecided");
  EXPECT_EQ(c.industry_certainty, "不明");
  ASSERT_TRUE(c.created_at);
  EXPECT_EQ(c.created_at->size(), 26u);  // YYYY-MM-DD HH:MM:SS.ffffff
  const std::string created = *c.created_at;
  const std::string first_update = *c.updated_at;
  c.city = "千代田区";
  update(s, c);
  auto back = get<Company>(s, *c.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->city, "千代田区");
  EXPECT_EQ(back->created_at, created);
  EXPECT_GE(*back->updated_at, first_update);
  EXPECT_FALSE(back->email.has_value());

  // A send result and a suppression entry name this desktop's user unless told another.
  SendResult mine, theirs;
  theirs.desktop_user = "sato@pc-02";
  insert(s, mine);
  insert(s, theirs);
  SuppressionEntry stop{.kind = "email", .value = "stop@alpha.localhost"};
  insert(s, stop);
  EXPECT_EQ(get<SendResult>(s, *mine.id)->desktop_user, desktop::user());
  EXPECT_EQ(get<SendResult>(s, *theirs.id)->desktop_user, "sato@pc-02");
  EXPECT_EQ(get<SuppressionEntry>(s, *stop.id)->desktop_user, desktop::user());
  s.commit();
}

TEST(Models, UtcTimesCompareAsText) {
  TestDatabase db;
  auto s = session_scope();
  SendResult r;
  r.sent_at = "2026-03-02 09:00:00.000000";
  insert(s, r);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM send_results WHERE sent_at >= ?", {std::string("2026-03-02 08:00:00.000000")}), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM send_results WHERE sent_at >= ?", {std::string("2026-03-02 10:00:00.000000")}), 0);
  auto back = first<SendResult>(s, "WHERE id = ?", {*r.id});
  EXPECT_EQ(back->sent_at, "2026-03-02 09:00:00.000000");
  EXPECT_EQ(back->dry_run, true);
  EXPECT_EQ(back->retry_count, 0);
}

TEST(Models, UncommittedWorkIsRolledBackAndInitKeepsData) {
  TestDatabase db;
  {
    auto s = session_scope();
    add_company(s, std::nullopt, "残る会社");
    s.commit();
    add_company(s, std::nullopt, "消える会社");
  }  // the scope ends without a second commit
  init_db();  // again, on existing tables
  auto s = session_scope();
  auto all = select<Company>(s, "ORDER BY id");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "残る会社");
}

// A session that reads and then writes while another connection commits in between: without
// the write intent the database refuses the late write at once; with it the other writer waits.
TEST(Models, ReadThenWriteSessionsWaitForEachOtherWithTheWriteIntent) {
  TestDatabase db;
  const auto read_then_write = [](bool intent, std::atomic<int>& phase) {
    std::optional<WriteIntent> w;
    if (intent) w.emplace();
    auto s = session_scope();
    s.count("SELECT COUNT(*) FROM companies");
    phase = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other thread writes now
    add_company(s, std::nullopt, "読んでから書く会社");
    s.commit();
  };
  for (const bool intent : {false, true}) {
    std::atomic<int> phase{0};
    std::exception_ptr failure;
    std::thread first([&] {
      try {
        read_then_write(intent, phase);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    while (phase == 0) std::this_thread::yield();
    {
      auto other = session_scope();
      add_company(other, std::nullopt, "割り込む会社");
      other.commit();
    }
    first.join();
    if (!intent) {
      EXPECT_TRUE(failure) << "the late write should be refused without the intent";
    } else {
      EXPECT_FALSE(failure);
      auto s = session_scope();
      EXPECT_EQ(s.count("SELECT COUNT(*) FROM companies WHERE name = '読んでから書く会社'"), 1);
    }
  }
}

// The writers' turn is handed on in the order asked, a person's request before a background
// job's writes; a job still gets one turn in kJobTurnEvery (4) while requests wait, and a writer
// that gave up waiting is never handed the turn.
TEST(Models, TheWritersTurnGoesToRequestsFirstAndNeverStarvesAJob) {
  TestDatabase db;
  auto engine = get_engine();
  const auto far = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  const auto until_waiting = [&](size_t n) {
    const auto deadline = far();
    while (engine->writers_waiting() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(engine->writers_waiting(), n);
  };
  ASSERT_TRUE(engine->enter_writers(far()));

  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> writers;
  const auto writer = [&](std::string name, bool background) {
    writers.emplace_back([&, name, background] {
      ASSERT_TRUE(engine->enter_writers(far(), background));
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      engine->leave_writers();
    });
  };
  writer("job", true);
  until_waiting(1);
  // One that gives up: its place is dropped, and the turn never goes to it.
  EXPECT_FALSE(engine->enter_writers(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  until_waiting(1);
  for (int i = 1; i <= 4; ++i) {
    writer("request" + std::to_string(i), false);
    until_waiting(1 + i);
  }
  engine->leave_writers();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"request1", "request2", "request3", "job", "request4"}));
  // Nobody holds it now: it is taken at once.
  ASSERT_TRUE(engine->enter_writers(std::chrono::steady_clock::now()));
  engine->leave_writers();
}

// Pooled connections carry their flush setting from one thread's sessions to another's: each
// write transaction takes the setting of its own thread.
TEST(Models, LightCommitsAreScopedToTheirThread) {
  TestDatabase db;
  const auto flush_of_a_write = [] {
    auto s = session_scope();
    add_company(s, std::nullopt);
    const long long synchronous = s.count("PRAGMA synchronous");
    s.commit();
    return synchronous;
  };
  const long long FULL = 2, NORMAL = 1;
  EXPECT_EQ(flush_of_a_write(), FULL);
  {
    const LightCommits light;
    EXPECT_EQ(flush_of_a_write(), NORMAL);
    std::thread([&] { EXPECT_EQ(flush_of_a_write(), FULL); }).join();
    {
      const LightCommits full(false);  // what guards a send
      EXPECT_EQ(flush_of_a_write(), FULL);
    }
    EXPECT_EQ(flush_of_a_write(), NORMAL);
  }
  EXPECT_EQ(flush_of_a_write(), FULL);
}

// Commits leave the copying of a long log back into the database to the engine's own thread;
// without it the database file would never take the new pages while the connections live.
TEST(Models, LongLogIsCopiedBackWithoutAsking) {
  TestDatabase db;
  namespace fs = std::filesystem;
  const auto start = fs::file_size(db.path());
  const LightCommits light;  // the test waits for the copy, not for the disk
  auto s = session_scope();
  for (int commit = 0; commit < 40; ++commit) {
    for (int i = 0; i < 20; ++i) add_company(s, std::nullopt, std::string(3000, 'x') + std::to_string(commit * 100 + i));
    s.commit();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::file_size(db.path()) < start + (2 << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(fs::file_size(db.path()), start + (2 << 20));
}

TEST(Models, FreedNewestIdIsGivenAgain) {
  TestDatabase db;
  auto s = session_scope();
  add_company(s, std::nullopt, "a");
  const long long b = add_company(s, std::nullopt, "b");
  s.exec("DELETE FROM companies WHERE id = ?", {b});
  EXPECT_EQ(add_company(s, std::nullopt, "c"), b);
}

TEST(Models, DamagedJsonReadsAsDefault) {
  TestDatabase db;
  auto s = session_scope();
  Campaign c;
  c.name = "秋の案内";
  c.settings_json = "{not json";
  insert(s, c);
  auto back = get<Campaign>(s, *c.id);
  EXPECT_EQ(back->settings(), Json::object());
  EXPECT_EQ(back->status, "draft");
  EXPECT_EQ(back->mode, "dry_run");
}

TEST(Audit, MasksSecretsCutsLongDetailsAndNeedsCommit) {
  TestDatabase db;
  {
    auto s = session_scope();
    audit(s, "settings.update", Json{{"password", "hunter22"}, {"名前", "山田"}});
    audit(s, "big", Json{{"text", std::string(5000, 'x')}});
    audit(s, "none");
    s.commit();
    audit(s, "lost", Json::object());
  }
  auto s = session_scope();
  auto rows = select<AuditLog>(s, "ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].detail, R"({"password": "***", "名前": "山田"})");
  EXPECT_EQ(rows[0].actor, desktop::user());  // whoever is at this desktop
  EXPECT_EQ(rows[1].detail->size(), 4000u);
  EXPECT_FALSE(rows[2].detail.has_value());
}

// The shared team database: the same declarations make its schema.
TEST(ModelsPostgresql, TheSchemaComesFromTheSameDeclarationsAndGrowsLikeTheFile) {
  voramo::testing::Postgres server;
  voramo::pg::Connection c(server.create_database("schema_db"));
  const auto prepare = [&] {
    c.exec("BEGIN");
    auto added = create_postgresql_schema(c);
    c.exec("COMMIT");
    return added;
  };
  EXPECT_EQ(prepare(), std::vector<std::string>{});
  EXPECT_EQ(prepare(), std::vector<std::string>{});  // a second desktop starting finds it made

  // Every declared table and column is there, and nothing else.
  for (const auto& t : stored_tables()) {
    const auto cols = c.query(
        "SELECT column_name FROM information_schema.columns WHERE table_name = ? ORDER BY ordinal_position", {t.name});
    std::vector<std::string> got;
    for (int i = 0; i < cols.rows(); ++i) got.push_back(cols.text(i, 0));
    EXPECT_EQ(got, t.columns) << t.name;
  }
  // A schema of an earlier version lacks a column: it is added, as in the file.
  c.exec("ALTER TABLE send_results DROP COLUMN desktop_user");
  EXPECT_EQ(prepare(), std::vector<std::string>{"send_results.desktop_user"});

  // Keys are numbered by the database; uniqueness, references and the expression index hold.
  c.query("INSERT INTO companies (name, email, created_at, updated_at) VALUES (?, ?, ?, ?)",
          {std::string("株式会社アルファ"), std::string(" Info@Alpha.jp "), std::string("2025-03-01 00:00:00.000000"),
           std::string("2025-03-01 00:00:00.000000")});
  EXPECT_EQ(c.query("SELECT id FROM companies WHERE lower(trim(COALESCE(email, ''))) = ?", {std::string("info@alpha.jp")})
                .get(0, 0),
            voramo::pg::Value(1LL));
  const auto refusal = [&](const std::string& sql) -> std::string {
    try {
      c.query(sql);
    } catch (const voramo::pg::Error& e) {
      return e.sqlstate();
    }
    return "stored";
  };
  EXPECT_EQ(refusal("INSERT INTO suppression (kind, value) VALUES ('email', 'a@b.jp'), ('email', 'a@b.jp')"), "23505");
  EXPECT_EQ(refusal("INSERT INTO campaign_targets (campaign_id, company_id) VALUES (99, 99)"), "23503");
  const auto ix = c.query("SELECT indexname FROM pg_indexes WHERE indexname IN "
                          "('ix_company_email_folded', 'ix_send_results_company_name_trgm', 'ix_target_status')");
  EXPECT_EQ(ix.rows(), 3);
}
