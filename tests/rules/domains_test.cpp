// Registrable domains, corporate numbers, the per-domain limit and the reason codes of verdicts.
#include <gtest/gtest.h>

#include "app/base/corporate_number.h"
#include "app/rules/limits.h"
#include "app/base/models.h"
#include "app/base/reason_codes.h"
#include "app/rules/safety.h"
#include "platform/psl.h"
#include "support/test_support.h"

using namespace voramo;

namespace {

// Records one send whose sent_at is `ago` before now. A destination containing "://" is stored as
// a form send, and anything else as email. The defaults make a real, successful send; dry_run and
// result let tests add rows the checks should ignore.
void add_send(models::Session& s, std::optional<long long> company_id, std::string destination,
              clock::TimePoint::duration ago, bool dry_run = false, const char* result = "success") {
  models::SendResult r;
  r.company_id = company_id;
  r.method = destination.find("://") != std::string::npos ? "form" : "email";
  r.destination = std::move(destination);
  r.result = result;
  r.dry_run = dry_run;
  // clock::db_time turns the instant into the value stored in sent_at.
  r.sent_at = clock::db_time(clock::utcnow() - ago);
  models::insert(s, r);
}

}  // namespace

// Each case shows the domain is chosen by Public Suffix List rules, not by counting labels. Hosts
// are lowercased, a trailing dot is dropped, and wildcard and exception rules apply. A bare
// suffix, a single label, an IP address and the empty string come back unchanged.
TEST(RegistrableDomain, PublicSuffixListDecides) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"www.acme.co.jp", "acme.co.jp"},
      {"mail.acme.co.jp", "acme.co.jp"},
      {"ACME.CO.JP", "acme.co.jp"},
      {"acme.jp", "acme.jp"},
      {"www.city.shibuya.lg.jp", "shibuya.lg.jp"},  // lg.jp is a suffix of its own
      {"www.pref.aichi.jp", "pref.aichi.jp"},
      {"shop.alpha.tokyo.jp", "alpha.tokyo.jp"},
      {"www.city.kawasaki.jp", "city.kawasaki.jp"},  // an exception to *.kawasaki.jp
      {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},        // the wildcard: b.kawasaki.jp is a suffix
      {"acme.github.io", "acme.github.io"},          // private suffixes count too
      {"docs.acme.github.io", "acme.github.io"},
      {"www.alpha.localhost", "alpha.localhost"},
      {"acme.co.jp.", "acme.co.jp"},
      {"co.jp", "co.jp"},
      {"localhost", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(psl::registrable_domain(c.in), c.out) << c.in;
  // registrable_domain_of accepts a whole URL, dropping the scheme, port and path, or a mail
  // address, using the part after '@', before the suffix rules apply.
  EXPECT_EQ(safety::registrable_domain_of("https://WWW.Acme.co.jp:8443/contact"), "acme.co.jp");
  EXPECT_EQ(safety::registrable_domain_of("info@mail.acme.co.jp"), "acme.co.jp");
}

// Normalising and validating are separate steps. Normalising turns full-width digits into ASCII
// and drops spaces and several hyphen-like marks, yet keeps a wrong check digit, a wrong length or
// a letter. Only input with nothing left gives nullopt. Validity also requires thirteen digits and
// a correct check digit.
TEST(CorporateNumber, NormalisedAtEveryEntryAndCheckDigitTested) {
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> normalised;
    bool valid;
  } cases[] = {
      {"7000012050002", "7000012050002", true},
      {"７０００－０１２０－５０００２", "7000012050002", true},  // full width with full-width hyphens
      {"7-0000-1205-0002", "7000012050002", true},
      {" 1180 3010 18771　", "1180301018771", true},
      {"1180ー3010ー18771", "1180301018771", true},  // a long-vowel mark typed as a hyphen
      {"7000012050003", "7000012050003", false},    // check digit wrong: kept, flagged
      {"700001205000", "700001205000", false},      // twelve digits
      {"T7000012050002", "T7000012050002", false},
      {"－ 　", std::nullopt, false},
      {"", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto n = corpnum::normalize_corporate_number(c.in);
    EXPECT_EQ(n, c.normalised) << c.in.value_or("<none>");
    // The `n &&` guard makes a nullopt result count as invalid without calling the check.
    EXPECT_EQ(n && corpnum::corporate_number_valid(*n), c.valid) << c.in.value_or("<none>");
  }
  // One key per company wherever companies are told apart: the written number, else name and prefecture.
  EXPECT_EQ(corpnum::company_key("７０００-０１２０-５０００２", "株式会社A", "東京都"), "7000012050002");
  // Without a number the key is name and prefecture joined by '|'. A blank number counts as
  // absent, and a missing prefecture leaves an empty field after the bar.
  EXPECT_EQ(corpnum::company_key(std::nullopt, "株式会社A", "東京都"), "株式会社A|東京都");
  EXPECT_EQ(corpnum::company_key(" ", "株式会社A", std::nullopt), "株式会社A|");
}

TEST(RegistrableDomain, DuplicateWindowAndSuppressionUseTheOneWrittenForm) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  // This earlier send went to a subdomain ten days ago, yet it must block any company whose
  // website or email shares its registrable domain within 90 days.
  add_send(s, std::nullopt, "info@mail.acme.co.jp", std::chrono::hours(24 * 10));
  models::Company sibling;
  sibling.name = "アクメ販売株式会社";
  sibling.website = "https://www.acme.co.jp/";
  sibling.email = "sales@acme.co.jp";
  EXPECT_EQ(safety::recently_sent(s, sibling, 90), "同一ドメイン（acme.co.jp）へ90日以内に送信済み");
  models::Company other = sibling;
  other.website = "https://www.acme-trading.co.jp/";
  other.email = "info@acme-trading.co.jp";
  // acme-trading.co.jp is a different registrable domain, so no earlier send matches.
  EXPECT_EQ(safety::recently_sent(s, other, 90), std::nullopt);

  // The suppression is stored in normalised form, as the lookup shows: full-width input becomes
  // thirteen ASCII digits. It then matches the company's hyphenated number.
  safety::add_suppression(s, "corporate_number", "７０００－０１２０－５０００２");
  const auto lookup = safety::load_suppression(s);
  EXPECT_EQ(lookup.at("corporate_number"), (std::set<std::string>{"7000012050002"}));
  models::Company numbered;
  numbered.name = "国税株式会社";
  numbered.corporate_number = "7000-0120-50002";
  EXPECT_EQ(safety::suppression_refusal(numbered, lookup),
            (reasons::Refusal{"suppressed.corporate_number", "送信禁止の法人番号に登録済み"}));
}

// A company is known by the domain of the address a send goes to as well as by its website:
// a group's holding address reaches the same people whatever site a row names.
TEST(RegistrableDomain, TheDestinationAddressDomainIsADuplicateKeyUnlessPersonal) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  // Two earlier sends three days ago: one to a company address and one to a personal mailbox
  // domain.
  add_send(s, std::nullopt, "sales@acme-hd.jp", std::chrono::hours(24 * 3));
  add_send(s, std::nullopt, "someone@gmail.com", std::chrono::hours(24 * 3));
  models::Company row;
  row.name = "アクメ株式会社";
  row.website = "https://www.acme.co.jp/";
  const struct {
    const char* email;
    const char* destination;
    std::optional<std::string> reason;
  } cases[] = {
      {"info@acme-hd.jp", "", "同一ドメイン（acme-hd.jp）へ90日以内に送信済み"},  // the company's address
      {"", "info@mail.acme-hd.jp", "同一ドメイン（acme-hd.jp）へ90日以内に送信済み"},  // the send's destination
      {"", "https://form.acme-hd.jp/contact", std::nullopt},  // a form URL names its host, not the company
      {"other@gmail.com", "", std::nullopt},                // consumer mail domains are no company's
      {"someone@gmail.com", "", "同一メールアドレスへ90日以内に送信済み"},
      {"info@acme-trading.jp", "", std::nullopt},
  };
  for (const auto& c : cases) {
    models::Company company = row;
    // An empty email string leaves company.email unset, so only the destination can match.
    if (*c.email) company.email = c.email;
    EXPECT_EQ(safety::recently_sent(s, company, 90, c.destination), c.reason) << c.email << c.destination;
  }
}

TEST(PerDomainLimit, CountsRealSendsToTheRegistrableDomainForADay) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  // Of these rows, only the acme send two hours ago and the epsilon form send with result
  // "unknown" fall in the last day as real sends. beta is too old, gamma is a dry run and delta
  // failed.
  add_send(s, std::nullopt, "sales@acme.co.jp", std::chrono::hours(2));
  add_send(s, std::nullopt, "info@beta.co.jp", std::chrono::hours(25));  // outside the day
  add_send(s, std::nullopt, "info@gamma.co.jp", std::chrono::hours(1), /*dry_run=*/true);
  add_send(s, std::nullopt, "info@delta.co.jp", std::chrono::hours(1), false, "failed");
  add_send(s, std::nullopt, "https://www.epsilon.co.jp/form", std::chrono::hours(1), false, "unknown");
  s.commit();
  safety::RateConfig one;
  // A default RateConfig allows one send per domain a day, as the to_dict check below shows.
  // from_dict raises the limit to two.
  safety::RateConfig two = safety::RateConfig::from_dict(Json{{"per_domain_daily", 2}});
  const reasons::Refusal acme{"limit.per_domain", "同一ドメイン（acme.co.jp）への1日の送信上限（1件）に達しました"};
  const struct {
    const char* destination;
    const safety::RateConfig& cfg;
    std::optional<reasons::Refusal> refusal;
  } cases[] = {
      {"info@mail.acme.co.jp", one, acme},
      {"https://www.acme.co.jp/contact", one, acme},  // a form on the same domain
      {"info@acme.co.jp", two, std::nullopt},
      {"info@beta.co.jp", one, std::nullopt},
      {"info@gamma.co.jp", one, std::nullopt},
      {"info@delta.co.jp", one, std::nullopt},
      {"info@epsilon.co.jp", one,
       reasons::Refusal{"limit.per_domain", "同一ドメイン（epsilon.co.jp）への1日の送信上限（1件）に達しました"}},
      {"", one, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safety::per_domain_refusal(s, c.cfg, c.destination), c.refusal) << c.destination;
  EXPECT_EQ(one.to_dict()["per_domain_daily"], 1);
}

TEST(ReasonCodes, EveryVerdictAndTheTableAgree) {
  voramo::testing::TestDatabase db;
  auto s = models::session_scope();
  safety::add_suppression(s, "email", "stop@alpha.co.jp");
  safety::add_suppression(s, "domain", "beta.co.jp");
  // A real send five hours ago, so a company at sent.co.jp falls inside the duplicate window.
  add_send(s, std::nullopt, "info@sent.co.jp", std::chrono::hours(5));
  s.commit();
  const auto lookup = safety::load_suppression(s);
  // The helper stores the text after '@' as the company's domain. nullptr leaves the company
  // without any contact.
  auto company = [](const char* email, const char* status = nullptr, const char* reason = nullptr) {
    models::Company c;
    c.name = "テスト株式会社";
    if (email) {
      c.email = email;
      c.domain = std::string(email).substr(std::string(email).find('@') + 1);  // as an import stores it
    }
    if (status) c.safety_status = status;
    if (reason) c.safety_reason = reason;
    return c;
  };
  const struct {
    models::Company company;
    const char* code;
  } cases[] = {
      {company("stop@alpha.co.jp"), "suppressed.email"},
      {company("info@beta.co.jp"), "suppressed.domain"},
      {company("info@sent.co.jp"), "duplicate.window"},
      {company(nullptr), "contact.none"},
      {company("info@ok.co.jp", "送信不可", "公式サイトに営業お断りの記載があります（営業のご連絡はお断り）"),
       "notice.no_solicitation"},
      {company("info@ok.co.jp", "送信不可", "連絡先なし: メールアドレスなし"), "contact.none"},
      {company("info@ok.co.jp", "送信不可", "手で止めた"), "blocked.stored"},
      {company("info@ok.co.jp", "要確認"), "review.required"},
      {company("info@ok.co.jp"), ""},
  };
  for (const auto& c : cases) {
    const auto v = safety::evaluate_company(s, c.company, lookup);
    EXPECT_EQ(v.code, c.code) << v.reason_text();
    // Only a non-empty code is looked up, because an empty one means no refusal.
    if (*c.code) {
      EXPECT_TRUE(reasons::is_code(v.code)) << v.code;
    }
  }
  // Codes are unique and every one has a Japanese label; legal's refusal uses this one.
  std::set<std::string> seen;
  // insert's second member is false for a repeated code, which would make labels ambiguous.
  for (const auto& r : reasons::all()) {
    EXPECT_TRUE(seen.insert(r.code).second) << r.code;
    EXPECT_FALSE(std::string(r.label).empty()) << r.code;
  }
  EXPECT_EQ(reasons::label("profile.incomplete"), "送信者情報の不足");
  // label returns nullopt, rather than an empty text, for a code that is not in the table.
  EXPECT_EQ(reasons::label("no.such.code"), std::nullopt);
}
