#include "app/base/settings_check.h"

#include <set>

namespace voramo::settings_check {

namespace {

struct Range {
  const char* key;
  const char* label;
  long long min, max;
};

// Wide enough for any real use, narrow enough to catch a typing slip.
constexpr Range RATE_RANGES[] = {
    {"daily_limit", "1日の上限（件）", 0, 1000},
    {"hourly_limit", "1時間の上限（件）", 0, 200},
    {"interval_seconds", "送信間隔（秒）", 0, 3600},
    {"random_wait_seconds", "ランダム待機の最大（秒）", 0, 3600},
    {"max_retries", "再試行回数", 0, 10},
    {"max_consecutive_failures", "連続失敗で自動停止（回）", 1, 100},
};
constexpr Range TOP_RANGES[] = {
    {"dedupe_days", "重複送信とみなす期間（日）", 0, 3650},
    {"form_max_chars", "フォーム本文の最大文字数", 50, 5000},
};

// Whole numbers only: 5.0 passes, 5.5 and "5" do not (the form always sends numbers).
std::optional<long long> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -1e15 && d < 1e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::string range_text(const Range& r) {
  return std::string(r.label) + "は " + std::to_string(r.min) + "〜" + std::to_string(r.max) + " の整数で入力してください";
}

Json loc(std::initializer_list<const char*> path) {
  Json l = Json::array({"body", "settings"});
  for (const char* p : path) l.push_back(p);
  return l;
}

void check_range(validation::Faults& f, const Json& section, const Range& r, Json where) {
  auto it = section.find(r.key);
  // Text is left to the limits reader, which reads "30" as 30 and words anything else.
  if (it == section.end() || !it->is_number()) return;
  const auto n = whole(*it);
  if (!n || *n < r.min || *n > r.max) f.add(std::move(where), range_text(r), "value_error");
}

void check_rate(validation::Faults& f, const Json& rate) {
  if (!rate.is_object()) return;  // the shape check of the limits reader words this one
  for (const auto& r : RATE_RANGES) check_range(f, rate, r, loc({"rate", r.key}));
  if (auto it = rate.find("working_days"); it != rate.end() && it->is_array()) {
    std::set<long long> days;
    bool bad = false;
    for (const auto& d : *it) {
      const auto n = whole(d);
      if (!n || *n < 0 || *n > 6) bad = true;
      else days.insert(*n);
    }
    if (bad) f.add(loc({"rate", "working_days"}), "稼働日は 0（月曜）〜6（日曜）から選んでください", "value_error");
    else if (days.empty()) f.add(loc({"rate", "working_days"}), "稼働日を1日以上選んでください", "value_error");
  }
  if (auto it = rate.find("working_hours"); it != rate.end() && it->is_array() && it->size() == 2) {
    const auto start = whole((*it)[0]), end = whole((*it)[1]);
    // A start after the end is a window across midnight (22〜6); only equal ends say nothing.
    if (!start || !end || *start < 0 || *start > 23 || *end < 0 || *end > 24 || *start == *end)
      f.add(loc({"rate", "working_hours"}),
            "稼働時間は開始 0〜23 時、終了 0〜24 時で、開始と終了を別の時刻にしてください（22〜6 のように日をまたぐ指定もできます）",
            "value_error");
  }
}

}  // namespace

validation::Faults check_app_settings(const Json& incoming) {
  validation::Faults f;
  if (!incoming.is_object()) return f;
  for (const auto& r : TOP_RANGES) check_range(f, incoming, r, loc({r.key}));
  if (auto it = incoming.find("rate"); it != incoming.end()) check_rate(f, *it);
  return f;
}

}  // namespace voramo::settings_check
