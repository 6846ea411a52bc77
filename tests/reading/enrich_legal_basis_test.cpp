// The legal basis of an address the website reading takes: the page, the time, the words around
// the address and the page's digest, carried onto the company and into its JSON; and the column
// that holds it, added to a database made before it existed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/companies/merge.h"
#include "app/base/config.h"
#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "app/rules/legal_basis.h"
#include "app/api/company_json.h"
#include "platform/hash.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "support/enrich_sites.h"

using namespace voramo;
using voramo::testing::FixtureSites;

namespace {

std::string fixture(const std::string& rel) {
  std::ifstream in(voramo::testing::tests_dir() / "fixtures" / "enrich" / rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

TEST(LegalBasis, TheReadingKeepsWhereTheAddressWasPublished) {
  enrich::detail::reset_state();
  enrich::detail::set_tuning({.min_interval = 0.02, .robots_timeout_ms = 5'000});
  FixtureSites sites("alpha");
  const auto before = clock::utcnow();
  const enrich::EnrichResult r = enrich::enrich_company(sites.url("www.alpha.localhost"));
  const auto after = clock::utcnow();
  enrich::detail::set_tuning({});

  // pr@ was published on the press page (info@ only later, on the contact page).
  ASSERT_EQ(r.email, "pr@alpha.localhost");
  ASSERT_TRUE(r.email_source);
  const auto& src = *r.email_source;
  EXPECT_EQ(src.page_url, sites.url("www.alpha.localhost", "/news/"));
  EXPECT_GE(src.fetched_at, before);
  EXPECT_LE(src.fetched_at, after);
  EXPECT_EQ(src.page_sha256, hash::sha256_hex(fixture("alpha/www.alpha.localhost/news/index.html")));
  EXPECT_EQ(src.page_sha256.size(), 64u);
  EXPECT_TRUE(text::contains(src.excerpt, "取材のお申し込みは pr@alpha.localhost まで。")) << src.excerpt;
  EXPECT_LE(text::utf8_length(src.excerpt), enrich::EXCERPT_CHARS);
  EXPECT_FALSE(r.as_dict().contains("email_source")) << "the serialised form keeps its twelve keys";

  // Onto a company without an address, and out through its JSON; an address from elsewhere
  // (a CSV import, or one replaced later) shows no source.
  models::Company c;
  c.id = 5;
  c.name = "アルファ株式会社";
  search::apply_enrichment(c, r);
  ASSERT_EQ(c.email, "pr@alpha.localhost");
  const Json basis = api::company_dict(c)["legal_basis"];
  EXPECT_EQ(basis["page_url"], src.page_url);
  EXPECT_EQ(basis["excerpt"], src.excerpt);
  EXPECT_EQ(basis["page_sha256"], src.page_sha256);
  EXPECT_EQ(basis["fetched_at"], text::replace_all(clock::db_time(src.fetched_at), " ", "T"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : basis.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"page_url", "fetched_at", "excerpt", "page_sha256"}));

  models::Company imported;
  imported.name = "取込株式会社";
  imported.email = "info@imported.localhost";
  search::apply_enrichment(imported, r);
  EXPECT_FALSE(imported.legal_basis_json) << "an address already known keeps having no record";
  EXPECT_TRUE(api::company_dict(imported)["legal_basis"].is_null());
  EXPECT_EQ(legal_basis::csv_cells(imported)[0], "出典なし");
  c.email = "other@alpha.localhost";
  EXPECT_TRUE(api::company_dict(c)["legal_basis"].is_null());
}

TEST(LegalBasis, ExcerptIsCentredOnTheAddress) {
  const std::string addr = "info@a.jp";  // 9 characters
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(300, 'x') + addr + std::string(300, 'y'), std::string(95, 'x') + addr + std::string(96, 'y')},
      // One side short: the other side gets the room.
      {"前" + addr + std::string(300, 'y'), "前" + addr + std::string(190, 'y')},
      {std::string(300, 'x') + addr, std::string(191, 'x') + addr},
      {"お問い合わせ " + addr, "お問い合わせ " + addr},
      // Counted in characters, not bytes.
      {std::string(100, 'x') + "あいうえお" + addr + "かきくけこ" + std::string(100, 'y'),
       std::string(90, 'x') + "あいうえお" + addr + "かきくけこ" + std::string(91, 'y')},
  };
  for (const auto& k : cases) EXPECT_EQ(enrich::detail::_excerpt_around(k.text, "", addr, 200), k.want) << k.text;
  // Only in the markup (a mailto link): the excerpt comes from the HTML.
  EXPECT_EQ(enrich::detail::_excerpt_around("連絡先", "<a href=\"mailto:info@a.jp\">", addr, 200), "<a href=\"mailto:info@a.jp\">");
}

TEST(LegalBasis, ADatabaseFromTheEarlierVersionGainsTheColumnAndKeepsItsRows) {
  voramo::testing::TempDir dir;
  const std::string path = (dir.path() / "old.db").string();
  {
    // The companies table as the earlier version created it, with one row.
    sqlite::Connection old(path);
    old.exec("CREATE TABLE companies (id INTEGER PRIMARY KEY, corporate_number VARCHAR(13), name VARCHAR(512) NOT NULL, "
             "name_kana VARCHAR(512), corp_type VARCHAR(64), industry VARCHAR(256), industry_certainty VARCHAR(16), "
             "prefecture VARCHAR(32), city VARCHAR(128), address VARCHAR(512), postal_code VARCHAR(16), website VARCHAR(512), "
             "description TEXT, services TEXT, phone VARCHAR(64), email VARCHAR(256), contact_form_url VARCHAR(512), "
             "press_url VARCHAR(512), employees INTEGER, employees_certainty VARCHAR(16), capital INTEGER, revenue INTEGER, "
             "founded_year INTEGER, listed VARCHAR(32), size_bucket VARCHAR(32), source VARCHAR(64), source_url VARCHAR(512), "
             "fetched_at DATETIME, confidence VARCHAR(16), send_method VARCHAR(16), safety_status VARCHAR(24), "
             "safety_reason TEXT, match_reason TEXT, domain VARCHAR(256), memo TEXT, created_at DATETIME, updated_at DATETIME)");
    old.exec("INSERT INTO companies (id, name, email) VALUES (1, '旧株式会社', 'info@old.localhost')");
  }
  {
    models::reset_engine();
    voramo::testing::ScopedEnv env({{"DATABASE_URL", "sqlite:///" + path}});
    config::reload_settings();
    models::init_db();
    models::init_db();  // a second start changes nothing
    auto s = models::session_scope();
    auto c = models::get<models::Company>(s, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->email, "info@old.localhost");
    EXPECT_FALSE(c->legal_basis_json);
    EXPECT_TRUE(api::company_dict(*c)["legal_basis"].is_null());
    s.close();
    models::reset_engine();
  }
  config::reload_settings();
}
