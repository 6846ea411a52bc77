#include "platform/pg.h"

#include <gtest/gtest.h>

#include "support/postgres.h"

namespace voramo {
namespace {

TEST(Pg, PlaceholdersAreNumberedOutsideQuotesAndComments) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT ?", "SELECT $1"},
      {"INSERT INTO t (a, b) VALUES (?, ?)", "INSERT INTO t (a, b) VALUES ($1, $2)"},
      {"SELECT '?' , ? WHERE x = 'it''s ?' AND y = ?", "SELECT '?' , $1 WHERE x = 'it''s ?' AND y = $2"},
      {"SELECT \"odd?name\" FROM t WHERE a = ?", "SELECT \"odd?name\" FROM t WHERE a = $1"},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
      {"SELECT /* a ? b */ ?", "SELECT /* a ? b */ $1"},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pg::numbered_placeholders(in), want) << in;
}

TEST(Pg, AddressesAreToldApartAndShownWithoutTheirPassword) {
  EXPECT_TRUE(pg::is_url("postgresql://h/db"));
  EXPECT_TRUE(pg::is_url("postgres://h/db"));
  EXPECT_FALSE(pg::is_url("sqlite:///x.db"));
  EXPECT_FALSE(pg::is_url("host=h dbname=db"));
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://sales:s3cret@db.local:5432/team", "postgresql://sales:***@db.local:5432/team"},
      {"postgresql://sales@db.local/team", "postgresql://sales@db.local/team"},
      {"postgresql://db.local/team?user=a&password=p%40ss&sslmode=require",
       "postgresql://db.local/team?user=a&password=***&sslmode=require"},
      {"postgresql://a:b@c@h/d", "postgresql://a:***@h/d"},
      {"postgresql://h/team?password=x", "postgresql://h/team?password=***"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pg::redacted(in), want) << in;
}

TEST(Pg, ValuesGoAndComeBackAsTheyWereAgainstARealServer) {
  testing::Postgres server;
  const std::string url = server.create_database("values_db");
  pg::Connection c(url);
  c.exec("CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT, r DOUBLE PRECISION, s TEXT, f SMALLINT)");
  const std::string japanese = "株式会社アルファ 'お問い合わせ?' \"窓口\"";
  c.query("INSERT INTO t (id, n, r, s, f) VALUES (?, ?, ?, ?, ?)",
          {1LL, 9223372036854775807LL, 0.1, japanese, 1LL});
  c.query("INSERT INTO t (id, n, r, s, f) VALUES (?, ?, ?, ?, ?)", {2LL, pg::Value{}, pg::Value{}, pg::Value{}, 0LL});
  const auto r = c.query("SELECT id, n, r, s, f FROM t WHERE s = ? OR id = ? ORDER BY id", {japanese, 2LL});
  ASSERT_EQ(r.rows(), 2);
  EXPECT_EQ(r.get(0, 1), pg::Value(9223372036854775807LL));
  EXPECT_EQ(r.get(0, 2), pg::Value(0.1));
  EXPECT_EQ(r.get(0, 3), pg::Value(japanese));
  EXPECT_EQ(r.get(0, 4), pg::Value(1LL));
  EXPECT_TRUE(r.is_null(1, 1));
  EXPECT_EQ(r.get(1, 3), pg::Value{});
  EXPECT_EQ(c.query("UPDATE t SET f = 1").affected(), 2);

  try {
    c.query("INSERT INTO t (id) VALUES (?)", {1LL});
    FAIL() << "a second row with the same key was stored";
  } catch (const pg::Error& e) {
    EXPECT_TRUE(e.is_unique_violation()) << e.sqlstate() << " " << e.what();
    EXPECT_FALSE(e.connection_lost());
  }
  // The connection stays usable after a refused statement.
  EXPECT_EQ(c.query("SELECT count(*) FROM t").get(0, 0), pg::Value(2LL));
}

TEST(Pg, ARefusedLoginOrAnAbsentServerIsAnErrorWithoutThePassword) {
  testing::Postgres server;
  const std::string wrong = "postgresql://voramo:wrong-pass-9@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
  try {
    pg::Connection c(wrong);
    FAIL() << "a wrong password was let in";
  } catch (const pg::Error& e) {
    EXPECT_TRUE(e.connection_lost());
    EXPECT_EQ(std::string(e.what()).find("wrong-pass-9"), std::string::npos) << e.what();
  }
  // Nothing listens on the discard port.
  EXPECT_THROW(pg::Connection("postgresql://voramo:x@127.0.0.1:9/postgres?connect_timeout=2"), pg::Error);
}

}  // namespace
}  // namespace voramo
