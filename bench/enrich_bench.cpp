// Page scanning of the website reader on ordinary and hostile pages of the size bound (2 MiB).
// Time per byte should stay flat: a scan that went quadratic would take minutes on these inputs.
#include <benchmark/benchmark.h>

#include <string>

#include "app/reading/enrich.h"
#include "app/reading/enrich_detail.h"
#include "app/rules/safety.h"
#include "app/base/mail_address.h"

using namespace voramo;
using namespace voramo::enrich;

namespace {

std::string repeat(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

std::string page(int kind, size_t bytes) {
  switch (kind) {
    case 0:  // an ordinary page
      return repeat("<div class=\"item\"><a href=\"/news/123.html\">お知らせ 2026年の新製品</a>"
                    "<p>営業時間は平日 9:00-18:00、TEL 03-1234-5678、info@alpha.co.jp</p></div>\n",
                    bytes);
    case 1:  // anchors that never close
      return repeat("<a href=\"/contact/\">お問い合わせ ", bytes);
    case 2:  // scripts that never close
      return repeat("<script>var a = 1; ", bytes);
    case 3:  // one endless meta tag
      return "<meta " + repeat("name=\"description\" content=\"x\" ", bytes);
    default:  // mailbox characters without an address
      return repeat(std::string(4096, 'a') + " @ ", bytes);
  }
}

const char* kKinds[] = {"ordinary", "open anchors", "open scripts", "endless meta", "mailbox runs"};

void BM_ScanPage(benchmark::State& state) {
  const std::string html = page(static_cast<int>(state.range(0)), MAX_PAGE_BYTES);
  state.SetLabel(kKinds[state.range(0)]);
  for (auto _ : state) {
    const std::string text = detail::_text_of(html);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(detail::_links(html, "https://www.alpha.co.jp/"));
    benchmark::DoNotOptimize(detail::_meta_description(html));
    benchmark::DoNotOptimize(detail::_emails_in(html));
    benchmark::DoNotOptimize(detail::_phone_of(text));
    benchmark::DoNotOptimize(detail::_looks_like_contact_form(html));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_ScanPage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The address scanner against the address pattern itself, on the same two pages.
void BM_MailScanner(benchmark::State& state) {
  const std::string html = page(state.range(0) ? 4 : 0, MAX_PAGE_BYTES);
  state.SetLabel(state.range(0) ? "mailbox runs" : "ordinary");
  for (auto _ : state) benchmark::DoNotOptimize(detail::_emails_in(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_MailScanner)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MailPattern(benchmark::State& state) {
  const std::string html = page(state.range(0) ? 4 : 0, MAX_PAGE_BYTES);
  state.SetLabel(state.range(0) ? "mailbox runs" : "ordinary");
  for (auto _ : state) benchmark::DoNotOptimize(mail_address::regex().find_all(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_MailPattern)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
