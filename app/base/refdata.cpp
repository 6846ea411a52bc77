/*
 * Answers questions against the reference lists declared in refdata.h: membership checks, a
 * region's prefectures, a prefecture's code, a size bucket for a head count, and industries
 * guessed from a company name. It also turns the lists into JSON for the screens. Every answer is
 * read straight from those lists, with no state of its own.
 */
#include "app/base/refdata.h"

#include <algorithm>

#include "platform/text.h"

namespace voramo::refdata {

namespace {
// Whole-string, exact match; no trimming or case folding.
bool in(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
}  // namespace

bool is_prefecture(std::string_view name) { return CODE_BY_PREF.find(name) != CODE_BY_PREF.end(); }
bool is_industry(std::string_view label) { return in(INDUSTRIES, label); }
bool is_tone(std::string_view tone) { return in(TONES, tone); }

bool is_size_bucket(std::string_view key) {
  return std::any_of(SIZE_BUCKETS.begin(), SIZE_BUCKETS.end(), [&](const SizeBucket& b) { return b.key == key; });
}

bool is_corp_type(std::string_view code) {
  return std::any_of(CORP_TYPES.begin(), CORP_TYPES.end(), [&](const CorpType& c) { return c.code == code; });
}

bool is_priority(std::string_view key) {
  return std::any_of(SEND_PRIORITIES.begin(), SEND_PRIORITIES.end(),
                     [&](const SendPriority& p) { return p.key == key; });
}

// Returns a pointer to the region's list, or nullptr for a name that is no region, so callers must
// check before using it.
const std::vector<std::string>* region_prefectures(std::string_view name) {
  for (const auto& r : REGIONS)
    if (r.name == name) return &r.prefectures;
  return nullptr;
}

std::optional<int> pref_code(std::string_view name) {
  auto it = CODE_BY_PREF.find(name);
  if (it == CODE_BY_PREF.end()) return std::nullopt;
  return it->second;
}

// Buckets are tried in declared order, and the first whose range holds the count wins. Bounds are
// inclusive: a bucket with min 10 and max 49 takes both 10 and 49. A bucket with no min is never
// chosen, and a bucket with no max takes every count from its min up. A count no bucket covers,
// such as a negative one, gives "unknown".
std::string size_bucket_for(std::optional<long long> employees) {
  if (!employees) return "unknown";
  const long long n = *employees;
  for (const auto& b : SIZE_BUCKETS) {
    if (!b.min) continue;
    if (!b.max) {
      if (n >= *b.min) return b.key;
    } else if (n >= *b.min && n <= *b.max) {
      return b.key;
    }
  }
  return "unknown";
}

// Each industry scores the length, in UTF-8 characters, of its longest keyword found inside the
// name, matched as a plain byte substring. If the name holds a 2-character keyword of industry A
// and a 4-character one of industry B, B is listed first. The stable sort keeps table order on
// equal scores. Industries with no keyword found are left out.
std::vector<std::string> guess_industries(std::string_view name) {
  if (name.empty()) return {};
  std::vector<std::pair<size_t, const std::string*>> scored;
  for (const auto& entry : INDUSTRY_KEYWORDS) {
    size_t best = 0;
    for (const auto& kw : entry.keywords)
      if (name.find(kw) != std::string_view::npos) best = std::max(best, text::utf8_length(kw));
    if (best > 0) scored.emplace_back(best, &entry.industry);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(scored.size());
  for (const auto& [score, label] : scored) out.push_back(*label);
  return out;
}

Json regions_json() {
  Json out = Json::object();
  for (const auto& r : REGIONS) out[r.name] = r.prefectures;
  return out;
}

Json size_buckets_json() {
  Json out = Json::array();
  for (const auto& b : SIZE_BUCKETS) {
    Json o = Json::object();
    o["key"] = b.key;
    o["label"] = b.label;
    // An open bound becomes JSON null rather than being left out, so every entry has all four
    // keys.
    o["min"] = b.min ? Json(*b.min) : Json(nullptr);
    o["max"] = b.max ? Json(*b.max) : Json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

Json corp_types_json() {
  Json out = Json::object();
  // Keyed by code, so a code declared twice keeps only its last label.
  for (const auto& c : CORP_TYPES) out[c.code] = c.label;
  return out;
}

Json priorities_json() {
  Json out = Json::array();
  // An array, unlike the code-keyed objects, so the screens get the priorities in declared order.
  for (const auto& p : SEND_PRIORITIES) out.push_back(Json{{"key", p.key}, {"label", p.label}});
  return out;
}

}  // namespace voramo::refdata
