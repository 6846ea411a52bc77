// The contact-form corpus in real Chromium: every form once as a dry run (which must send
// nothing at all) and once for real, each against its own fixture site. Split in parts so
// that CTest runs them side by side; a part's attempts share a browser, as a campaign's do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "app/sending/form_browser.h"
#include "support/fixture_site.h"
#include "support/form_corpus.h"

namespace voramo::testing {
namespace {

namespace fsend = formsender;

std::string filled(const fsend::FormResult& r, const std::string& key) {
  for (const auto& [k, v] : r.fields_filled)
    if (k == key) return v;
  return "<absent>";
}

fsend::FormResult send(const FixtureSite& site, const std::string& form, bool real) {
  fsend::SendOptions o;
  o.dry_run = !real;
  o.allow_send = real;
  o.timeout_ms = 5000;
  o.tag = std::string("corpus ") + form;
  return fsend::send_form(site.url("/"), corpus_payload(), o);
}

bool received(const FixtureSite& site, const std::vector<std::string>& fragments) {
  for (const auto& h : site.hits()) {
    if (h.method != "POST") continue;
    bool all = true;
    for (const auto& f : fragments) {
      const bool negative = !f.empty() && f[0] == '!';
      const bool holds = h.body.find(negative ? f.substr(1) : f) != std::string::npos;
      all = all && holds != negative;
    }
    if (all) return true;
  }
  return false;
}

int failures_so_far() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
  return n;
}

void check(const CorpusCase& c) {
  SCOPED_TRACE(c.form);
  const int failed_before = failures_so_far();
  std::string dry_got, real_got;
  {
    FixtureSite site(corpus_dir() / c.form, corpus_dir() / "_common");
    const auto r = send(site, c.form, false);
    dry_got = r.result;
    EXPECT_EQ(r.result, c.dry) << r.reason;
    if (*c.reason) EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    for (const auto& [key, value] : c.fields) EXPECT_EQ(filled(r, key), value) << key;
    for (const auto& h : site.hits()) EXPECT_NE(h.method, "POST") << "the dry run sent to " << h.path;
  }
  {
    FixtureSite site(corpus_dir() / c.form, corpus_dir() / "_common");
    const auto r = send(site, c.form, true);
    real_got = r.result;
    EXPECT_EQ(r.result, c.real) << r.reason;
    if (*c.reason) EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    if (r.result == "failed") {
      EXPECT_TRUE(r.permanent) << "an error shown after the press is not retried";
    }
    if (!c.posted.empty()) {
      EXPECT_TRUE(received(site, c.posted)) << "the site did not receive the expected values";
    }
    for (const auto& n : c.never) {
      const auto blank = n.find(' ');
      EXPECT_FALSE(site.requested(n.substr(0, blank), n.substr(blank + 1))) << n;
    }
  }
  // One line per form for the record: expected/got of both runs, and whether every check held.
  std::cout << "[corpus] " << c.form << " dry " << c.dry << "/" << dry_got << " real " << c.real << "/" << real_got
            << (failures_so_far() == failed_before ? " ok" : " FAILED")
            << (*c.covers ? std::string(" (") + c.covers + ")" : std::string()) << std::endl;
}

// FORM_CORPUS_ONLY=form,form... runs just those forms (each within its own part).
bool selected(const CorpusCase& c) {
  const char* only = std::getenv("FORM_CORPUS_ONLY");
  if (!only || !*only) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + c.form + ",") != std::string::npos;
}

// A part's attempts share one Chromium as a campaign run's do (a context each).
void check_part(int part, int parts) {
  fsend::BrowserScope browser;
  const auto& all = form_corpus();
  const size_t from = all.size() * part / parts, to = all.size() * (part + 1) / parts;
  for (size_t i = from; i < to; ++i)
    if (selected(all[i])) check(all[i]);
}

constexpr int kParts = 8;
TEST(FormCorpus, Part1) { check_part(0, kParts); }
TEST(FormCorpus, Part2) { check_part(1, kParts); }
TEST(FormCorpus, Part3) { check_part(2, kParts); }
TEST(FormCorpus, Part4) { check_part(3, kParts); }
TEST(FormCorpus, Part5) { check_part(4, kParts); }
TEST(FormCorpus, Part6) { check_part(5, kParts); }
TEST(FormCorpus, Part7) { check_part(6, kParts); }
TEST(FormCorpus, Part8) { check_part(7, kParts); }

}  // namespace
}  // namespace voramo::testing
