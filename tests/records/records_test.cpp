// The backup of a database that is being written, the bounds of the history dates and the
// company filter's name index.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/base/app_settings.h"
#include "app/base/models.h"
#include "app/records/records.h"
#include "support/test_support.h"

using namespace voramo;
using voramo::testing::TestDatabase;

TEST(RecordsBackup, CopyTakenWhileAnotherThreadWritesIsConsistent) {
  TestDatabase db;
  std::atomic<bool> stop{false};
  std::atomic<long long> written{0};
  std::thread writer([&] {
    models::WriteIntent intent;
    while (!stop) {
      auto s = models::session_scope();
      for (int i = 0; i < 20; ++i) {
        models::SendResult r;
        r.company_name = "書き込み中の企業";
        r.method = "email";
        r.result = "success";
        r.body = std::string(2000, 'x');  // rows spill over pages, so a torn copy would show
        r.dry_run = false;
        models::insert(s, r);
      }
      s.commit();
      written += 20;
    }
  });
  ASSERT_TRUE(voramo::testing::eventually([&] { return written > 200; }));
  const auto backup = records::backup_database(models::get_engine()->path());
  ASSERT_TRUE(voramo::testing::eventually([&] { return written > 400; })) << "the writer kept going during the copy";
  stop = true;
  writer.join();

  sqlite::Connection copy(backup.path.string());
  auto check = copy.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.get_text(0), "ok");
  auto count = copy.prepare("SELECT count(*) FROM send_results");
  ASSERT_TRUE(count.step());
  EXPECT_GT(count.get_int(0), 0);
  EXPECT_EQ(count.get_int(0) % 20, 0) << "only whole transactions are in the copy";
  EXPECT_EQ(backup.size, static_cast<long long>(std::filesystem::file_size(backup.path)));
}

TEST(RecordsHistory, DateBounds) {
  struct Case {
    const char* text;
    bool next_day;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {"2025-03-31", false, "2025-03-31 00:00:00.000000"},
      {"2025-03-31", true, "2025-04-01 00:00:00.000000"},
      {"2024-02-29", true, "2024-03-01 00:00:00.000000"},
      {"2025-12-31T23:59", false, "2025-12-31 23:59:00.000000"},
      {"2025-12-31 23:59:59.5", true, "2026-01-01 23:59:59.500000"},
      {"2025-03-01T00:00:00+00:00", false, "2025-03-01 00:00:00.000000"},
      {" 2025-03-01 ", false, "2025-03-01 00:00:00.000000"},
      // The screens' spelling of the same day, and an explicit offset.
      {"2025/03/01", false, "2025-03-01 00:00:00.000000"},
      {"2025/3/1", true, "2025-03-02 00:00:00.000000"},
      {"2025-03-01T10:00+09:00", false, "2025-03-01 01:00:00.000000"},
      {"2025/02/29", false, nullptr},
      {"2025/03/01/02", false, nullptr},
      {"2025-02-29", false, nullptr},
      {"2025-3-1", false, nullptr},
      {"2025-03-01T24:00", false, nullptr},
      {"2025-03-01T10:00+15:00", false, nullptr},
      {"2025-03-01x", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = records::parse_bound(c.text, c.next_day);
    if (c.stored) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.stored);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // Without an offset, a date is a day of the zone the screens show times in.
  app_settings::CalendarConfig japan;
  japan.timezone = "Asia/Tokyo";
  EXPECT_EQ(records::parse_bound("2026/12/17", false, &japan), "2026-12-16 15:00:00.000000");
  EXPECT_EQ(records::parse_bound("2026-12-17", true, &japan), "2026-12-17 15:00:00.000000");
  EXPECT_EQ(records::parse_bound("2026-12-17T09:30", false, &japan), "2026-12-17 00:30:00.000000");
  EXPECT_EQ(records::parse_bound("2026-12-17T09:30Z", false, &japan), "2026-12-17 09:30:00.000000");
  app_settings::CalendarConfig york;
  york.timezone = "America/New_York";
  EXPECT_EQ(records::parse_bound("2025-07-01", false, &york), "2025-07-01 04:00:00.000000");  // summer time
  EXPECT_EQ(records::parse_bound("2025-01-01", false, &york), "2025-01-01 05:00:00.000000");
}

// The company filter looks names up in an index of their three-character pieces: rows stored
// before the index existed, renamed rows and deleted rows all answer as the names now stand.
TEST(RecordsHistory, CompanyFilterFollowsTheStoredNames) {
  TestDatabase db;
  const auto add = [](models::Session& s, const char* name) {
    models::SendResult r;
    r.company_name = name;
    r.result = "success";
    models::insert(s, r);
    return *r.id;
  };
  const auto found = [](const std::string& company) {
    auto s = models::session_scope();
    records::HistoryFilter f;
    f.company = company;
    const auto page = records::history(s, f);
    std::vector<long long> ids;
    for (const auto& r : page.results) ids.push_back(*r.id);
    EXPECT_EQ(page.total, static_cast<long long>(ids.size()));
    return ids;
  };
  long long a = 0, b = 0, c = 0;
  {
    // A file of an earlier version: no index, rows already stored (a PostgreSQL database has
    // its trigram index from the start).
    auto s = models::session_scope();
    if (!TestDatabase::on_postgresql())
      for (const char* sql : {"DROP TRIGGER send_results_names_ai", "DROP TRIGGER send_results_names_ad",
                              "DROP TRIGGER send_results_names_au", "DROP TABLE send_results_names"})
        s.exec(sql);
    a = add(s, "株式会社アルファ");
    b = add(s, "ベータ工業");
    c = add(s, "アルファ商事");
    s.commit();
  }
  models::init_db();
  EXPECT_EQ(found("アルファ"), (std::vector<long long>{c, a}));
  EXPECT_EQ(found("ータ工"), (std::vector<long long>{b}));
  {
    auto s = models::session_scope();
    s.exec("UPDATE send_results SET company_name = 'ガンマ物産' WHERE id = ?", {a});
    s.exec("DELETE FROM send_results WHERE id = ?", {c});
    s.commit();
  }
  EXPECT_EQ(found("アルファ"), (std::vector<long long>{}));
  EXPECT_EQ(found("ガンマ物"), (std::vector<long long>{a}));
  EXPECT_EQ(found("ガンマ"), (std::vector<long long>{a}));
}
