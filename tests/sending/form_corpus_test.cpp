// The contact-form corpus in real Chromium: every form once as a dry run (which must send
// nothing at all) and once for real, each against its own fixture site. Split in parts so
// that CTest runs them side by side.
#include <gtest/gtest.h>

#include <iostream>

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

void check(const CorpusCase& c) {
  SCOPED_TRACE(c.form);
  std::string dry_got, real_got;
  {
    FixtureSite site(corpus_dir() / c.form, corpus_dir() / "_common");
    const auto r = send(site, c.form, false);
    dry_got = r.result;
    EXPECT_EQ(r.result, c.dry) << r.reason;
    for (const auto& [key, value] : c.fields) EXPECT_EQ(filled(r, key), value) << key;
    for (const auto& h : site.hits()) EXPECT_NE(h.method, "POST") << "the dry run sent to " << h.path;
  }
  {
    FixtureSite site(corpus_dir() / c.form, corpus_dir() / "_common");
    const auto r = send(site, c.form, true);
    real_got = r.result;
    EXPECT_EQ(r.result, c.real) << r.reason;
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
  std::cout << "[corpus] " << c.form << " dry " << c.dry << "/" << dry_got << " real " << c.real << "/" << real_got
            << std::endl;
}

void check_part(int part, int parts) {
  const auto& all = form_corpus();
  const size_t from = all.size() * part / parts, to = all.size() * (part + 1) / parts;
  for (size_t i = from; i < to; ++i) check(all[i]);
}

TEST(FormCorpus, Part1) { check_part(0, 4); }
TEST(FormCorpus, Part2) { check_part(1, 4); }
TEST(FormCorpus, Part3) { check_part(2, 4); }
TEST(FormCorpus, Part4) { check_part(3, 4); }

}  // namespace
}  // namespace voramo::testing
