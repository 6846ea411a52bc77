// Template message generation: called once per target in every run, so its cost per message
// bounds how fast a dry run of a large campaign can go.
#include <benchmark/benchmark.h>

#include "app/messages/generator.h"

using namespace voramo;
using namespace voramo::generator;

namespace {

SenderProfile profile() {
  SenderProfile p;
  p.sender_name = "山田太郎";
  p.sender_email = "yamada@example.co.jp";
  p.company_name = "株式会社サンプル";
  p.department = "営業部";
  p.title = "課長";
  p.phone = "03-1234-5678";
  p.company_url = "https://example.co.jp";
  p.service_name = "クラウド勤怠";
  p.service_summary = "勤怠管理をクラウドで一元化し、月末の集計作業をなくすサービスです。";
  p.strengths = "導入の手軽さと既存の給与ソフトとの連携";
  p.benefits = "集計作業の時間を毎月10時間ほど減らせます";
  p.track_record = "中小企業300社";
  p.cta = "15分ほどオンラインでご説明の機会をいただけますでしょうか。";
  p.banned_expressions = "激安、完全無料\n業界最安";
  p.required_expressions = "クラウド勤怠";
  return p;
}

models::Company company() {
  models::Company c;
  c.id = 1;
  c.name = "株式会社テスト工業";
  c.corporate_number = "1234567890123";
  c.prefecture = "東京都";
  c.address = "東京都千代田区丸の内1-1-1";
  c.industry = "製造";
  c.industry_certainty = "確定";
  c.employees = 120;
  c.employees_certainty = "推定";
  c.website = "https://test.example";
  c.description = "精密部品の設計・製造を行い、自動車や医療機器のメーカーへ供給しています。";
  c.source = "nta_bulk";
  c.source_url = "https://www.houjin-bangou.nta.go.jp/";
  return c;
}

// A typical e-mail message that fits its length.
void BM_TemplateEmail(benchmark::State& state) {
  const auto c = company();
  const auto p = profile();
  for (auto _ : state) benchmark::DoNotOptimize(generate_template(c, p));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplateEmail);

// A form message over its 300-character limit, so shortening runs too.
void BM_TemplateFormShortened(benchmark::State& state) {
  const auto c = company();
  auto p = profile();
  p.problems_solved = "勤怠の締め作業、残業時間の把握、有給休暇の管理、シフト作成にかかる手間";
  for (auto _ : state) benchmark::DoNotOptimize(generate_template(c, p, "form", 300));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TemplateFormShortened);

// The whole entry point as a run without an API key calls it (profile check, warning).
void BM_GenerateWithoutKey(benchmark::State& state) {
  unsetenv("OPENAI_API_KEY");
  const auto c = company();
  const auto p = profile();
  for (auto _ : state) benchmark::DoNotOptimize(generate(c, p));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateWithoutKey);

}  // namespace

BENCHMARK_MAIN();
