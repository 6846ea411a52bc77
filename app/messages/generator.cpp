/*
 * Builds a sales message for one company from the sender profile and the company record, and
 * chooses whether the AI writer or the local template writes it. generate checks the profile's
 * required fields first. It tries generate_openai when an API key is set and "template" is not
 * preferred, and falls back to generate_template on any exception. The template path assembles the
 * greeting, a relation paragraph, service lines, the call to action, the signature and the
 * opt-out. It then runs _sanitize, runs _shrink when the body is over the upper bound, and hands
 * the message to disclosure::complete_message. The tables at the top are read-only, and the
 * helpers keep no state between calls.
 */
#include "app/messages/generator.h"
#include "app/base/connections.h"
#include "app/base/corporate_number.h"

#include "app/base/config.h"
#include "app/messages/disclosure.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::generator {

// Bounds are counted in code points. length_bounds falls back to the entry at index 1, so "標準"
// must stay second in this list.
const std::vector<std::pair<std::string, LengthBounds>> LENGTH_GUIDE = {
    {"短め", {200, 350}},
    {"標準", {300, 600}},
    {"長め", {500, 800}},
};

// _sanitize removes these phrases from every body, and the profile's own banned list is appended
// after them. Matching is by exact substring, so "業界No.1" and "業界no.1" have to be listed
// separately.
const std::vector<std::string> BANNED_PHRASES = {
    "業界No.1", "業界no.1", "絶対に", "必ず儲かる", "100%",          "誰でも簡単に",
    "限定",     "今だけ",   "至急",   "緊急",       "無料でプレゼント", "特別に選ばれ",
};

// tone_guidance looks these up by exact name; a tone that is not listed yields an empty guidance
// string.
const std::vector<std::pair<std::string, std::string>> TONE_GUIDE = {
    {"丁寧", "敬語を丁寧に使い、落ち着いた文体で書く"},
    {"簡潔", "無駄を省き、短い文で要点だけを伝える"},
    {"親しみやすい", "堅すぎない、読みやすい文体で書く"},
    {"経営者向け", "経営判断に資する観点（投資対効果・全社影響）を中心に書く"},
    {"担当者向け", "実務者の手間や運用負荷の観点を中心に書く"},
    {"課題提起型", "相手が抱えていそうな課題の提示から入る（断定はしない）"},
    {"事例紹介型", "自社が提供した実績（入力された事実のみ）を軸に書く"},
};

// These endings mark an entry as already a full sentence, and _as_sentence, _fitted and
// summary_sentence test them with ends_with. The last four are closing punctuation, so an entry
// ending in one of them gets no extra "。".
const std::vector<std::string> _PREDICATE_END = {"です", "ます", "でした", "ました", "ください", "。", "！", "?", "？"};

namespace {

// Opt-out line used for mail whenever the profile has no unsubscribe_note of its own.
const char* const DEFAULT_UNSUBSCRIBE =
    "今後この件でのご連絡が不要な場合は、本メールへ「配信停止」とご返信ください。以後お送りいたしません。";
// Followed by "…と考えご連絡しました。", so it does not say "ご連絡しました" itself.
const char* const DEFAULT_RELATION = "公開されている情報を拝見いたしました。";
// A contact form is not a mail that can be answered: its opt-out names the sender's address.
const char* const FORM_UNSUBSCRIBE_HEAD = "今後この件でのご連絡が不要な場合は、";
// For the form channel, _unsubscribe_block puts the sender's address between head and tail, or
// "送信者" when no address is set.
const char* const FORM_UNSUBSCRIBE_TAIL = " までその旨お知らせください。以後お送りいたしません。";
// SEEN and SEEN_OBJECT detect two relation sentences that end alike. The object form includes the
// particle, so the whole ending can be cut off at once.
const char* const SEEN = "拝見しました";
const char* const SEEN_OBJECT = "を拝見しました";
// Fills the "そのうえで、…に関してお役に立てる" sentence when problems_solved is empty.
const char* const DEFAULT_PROBLEM = "業務の負荷やコストの課題";
// Used when the profile's cta is empty. Through generate, missing_required rejects a blank cta, so
// only a direct call to generate_template reaches this default.
const char* const DEFAULT_CTA = "ご興味がありましたら、15分ほどオンラインでご説明の機会をいただけますでしょうか。";

// True only for a set optional holding non-empty text; text made only of spaces still counts as
// present.
bool present(const models::OptText& v) { return v.has_value() && !v->empty(); }

// Pieces of a user's word list: separated by ",", "、" or line feeds, trimmed, empties dropped.
std::vector<std::string> split_expressions(std::string_view raw) {
  // The pattern is static, so it is compiled once; each match ends one piece.
  static const Regex sep("[,、\\n]");
  std::vector<std::string> out;
  size_t pos = 0;
  // Takes the text between pos and end, trimmed, and drops it if empty, so "a, ,b" yields {"a",
  // "b"}.
  auto take = [&](size_t end) {
    std::string piece = text::trim(raw.substr(pos, end - pos));
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  while (auto m = sep.search(raw, pos)) {
    take(m->begin());
    pos = m->end();
  }
  // The text after the last separator is the final piece; with no separator at all, it is the
  // whole input.
  take(raw.size());
  return out;
}

// An entry that ends like a verb or an adjective in its plain form ("削減できる", "速い") cannot
// take a noun pattern ("…が見込めます"); it is joined with "こと" instead.
bool ends_plain_predicate(std::string_view s) {
  // Only the last character is tested, so any text ending in one of these kana counts, whether or
  // not it is a noun. For example, "削減できる" gives true and "効率化" gives false.
  for (const char* end : {"る", "う", "く", "ぐ", "す", "つ", "ぬ", "ぶ", "む", "い", "た", "だ"})
    if (text::ends_with(s, end)) return true;
  return false;
}

// A service summary completed to a whole sentence after "「X」は、".
std::string summary_sentence(std::string_view summary) {
  // Cases are tried in order: already a sentence, a name of a kind of product, a plain predicate,
  // and otherwise a noun phrase. For example, "請求書を自動化するツール" becomes "…ツールです。", "経費精算を効率化する"
  // becomes "…するサービスです。", and "在庫管理" becomes "在庫管理を実現するサービスです。".
  const std::string s = text::trim(summary);
  for (const auto& end : _PREDICATE_END)
    if (text::ends_with(s, end)) return _as_sentence(s, "{}");
  for (const char* kind : {"サービス", "ツール", "システム", "ソリューション", "プラットフォーム", "アプリ"})
    if (text::ends_with(s, kind)) return s + "です。";
  if (ends_plain_predicate(s)) return s + "サービスです。";
  return s + "を実現するサービスです。";
}

// Builds one evidence record, with the same three keys that GeneratedMessage::evidence documents.
Json fact(std::string item, std::string value, std::string source) {
  Json f = Json::object();
  f["項目"] = std::move(item);
  f["値"] = std::move(value);
  f["出典"] = std::move(source);
  return f;
}

}  // namespace

// Linear search by exact name. Any unknown or empty name gets LENGTH_GUIDE[1], the "標準" bounds
// {300, 600}.
LengthBounds length_bounds(std::string_view length) {
  for (const auto& [name, bounds] : LENGTH_GUIDE)
    if (name == length) return bounds;
  return LENGTH_GUIDE[1].second;
}

std::string tone_guidance(std::string_view tone) {
  for (const auto& [name, guide] : TONE_GUIDE)
    if (name == tone) return guide;
  return "";
}

// ---- facts and blocks --------------------------------------------------------------------------

namespace {

// The company's register data came from the user's own list, not from a public source.
bool user_supplied(const models::Company& c) { return c.source == std::string("csv_import"); }

// Source label for every fact taken from an imported list, used in place of any URL.
const char* const USER_CSV = "利用者が取り込んだCSV（公的データでの確認なし）";

}  // namespace

// Facts come out in a fixed order, each with its source, and empty fields produce no fact. Facts
// from the website cite the website, and the press page cites itself.
Json _company_facts(const models::Company& c) {
  Json facts = Json::array();
  const bool mine = user_supplied(c);
  // The general source is the import label for imported records, otherwise source_url, otherwise
  // source, otherwise empty text.
  const std::string source = mine ? USER_CSV : present(c.source_url) ? *c.source_url : present(c.source) ? *c.source : "";
  const std::string website = present(c.website) ? *c.website : "";
  if (!c.name.empty()) facts.push_back(fact("会社名", c.name, source));
  // A number the user typed is theirs, checked or not; only the register's numbers are the register's.
  if (present(c.corporate_number)) {
    // An imported number is checked with corporate_number_valid only to choose its label. An
    // invalid one is still listed, marked as needing confirmation.
    if (mine)
      facts.push_back(fact(corpnum::corporate_number_valid(*c.corporate_number) ? "法人番号" : "法人番号（番号要確認）",
                           *c.corporate_number, USER_CSV));
    else
      facts.push_back(fact("法人番号", *c.corporate_number, "国税庁法人番号公表サイト"));
  }
  // When both are set, the full address is used rather than the prefecture.
  if (present(c.prefecture) || present(c.address))
    facts.push_back(fact("所在地", present(c.address) ? *c.address : *c.prefecture, source));
  const std::string industry_certainty = c.industry_certainty.value_or("不明");
  // Industry is listed only when its certainty is known, and the certainty goes into the item
  // label, for example "業種（推定）".
  if (present(c.industry) && industry_certainty != "不明")
    facts.push_back(fact("業種（" + industry_certainty + "）", *c.industry, source));
  // Employee count cites source_url directly, so a public record with only source and no URL gets
  // an empty source here.
  if (c.employees.has_value())
    facts.push_back(fact("従業員数（" + c.employees_certainty.value_or("不明") + "）",
                         std::to_string(*c.employees) + "人", mine ? USER_CSV : c.source_url.value_or("")));
  if (!website.empty()) facts.push_back(fact("公式サイト", website, website));
  // Long texts are cut to their first 200 code points.
  if (present(c.description)) facts.push_back(fact("事業概要", text::utf8_prefix(*c.description, 200), website));
  if (present(c.services)) facts.push_back(fact("サービス内容", text::utf8_prefix(*c.services, 200), website));
  if (present(c.press_url)) facts.push_back(fact("プレスリリース", *c.press_url, *c.press_url));
  return facts;
}

// Examples: "工数を削減します" is kept and gets "。". "導入が簡単！" is kept as it is. "工数削減" with the pattern
// "特徴は{}です。" gives "特徴は工数削減です。". A pattern without "{}" is returned unchanged, and the entry is
// dropped.
std::string _as_sentence(std::string_view entry, std::string_view pattern) {
  std::string s = text::trim(entry);
  if (s.empty()) return "";
  for (const auto& end : _PREDICATE_END) {
    if (!text::ends_with(s, end)) continue;
    for (const char* closed : {"。", "！", "？", "?"})
      if (text::ends_with(s, closed)) return s;
    return s + "。";
  }
  std::string out(pattern);
  const size_t at = out.find("{}");
  if (at == std::string::npos) return out;
  return out.replace(at, 2, s);
}

// Returns the sanitized body, trimmed at the end, together with one warning per banned phrase
// found and per required phrase absent.
std::pair<std::string, std::vector<std::string>> _sanitize(std::string_view input, const SenderProfile& p) {
  // Runs of two or more marks collapse to one full-width mark, and runs of decorative symbols are
  // removed. Three or more line feeds become one blank line.
  static const Regex exclaim("[!！]{2,}");
  static const Regex question("[?？]{2,}");
  static const Regex symbols("[★☆■◆▲▼※]{2,}");
  static const Regex blank_lines("\\n{3,}");
  std::string s = exclaim.replace(input, "！");
  s = question.replace(s, "？");
  s = symbols.replace(s, "");
  s = blank_lines.replace(s, "\n\n");

  std::vector<std::string> warnings;
  // Built-in phrases are checked first, then the profile's own. Each phrase found gives one
  // warning, and every occurrence of it is removed.
  std::vector<std::string> banned = BANNED_PHRASES;
  for (auto& extra : split_expressions(p.banned_expressions)) banned.push_back(std::move(extra));
  for (const auto& phrase : banned) {
    if (!text::contains(s, phrase)) continue;
    warnings.push_back("禁止表現『" + phrase + "』を検出したため削除しました");
    s = text::replace_all(s, phrase, "");
  }
  // Required phrases are only reported, never inserted. They are checked after banned phrases are
  // removed, so a required phrase that contains a banned one is always reported as absent.
  for (const auto& phrase : split_expressions(p.required_expressions))
    if (!text::contains(s, phrase)) warnings.push_back("必須表現『" + phrase + "』が本文に含まれていません");
  return {text::trim(s), std::move(warnings)};
}

std::string _unsubscribe_block(const SenderProfile& p) {
  return p.unsubscribe_note.empty() ? DEFAULT_UNSUBSCRIBE : p.unsubscribe_note;
}

std::string _unsubscribe_block(const SenderProfile& p, const std::string& channel) {
  // A note set in the profile is used for every channel, forms included; generate_template warns
  // when such a note mentions "本メール".
  if (channel != "form" || !p.unsubscribe_note.empty()) return _unsubscribe_block(p);
  return FORM_UNSUBSCRIBE_HEAD + (p.sender_email.empty() ? std::string("送信者") : p.sender_email) + FORM_UNSUBSCRIBE_TAIL;
}

// Example with "特徴は{}です。" and "特徴は、{}ことです。": "導入が早い" becomes "特徴は、導入が早いことです。", "低価格" becomes
// "特徴は低価格です。", and "すぐ使えます" is kept as a sentence.
std::string _fitted(std::string_view entry, std::string_view noun_pattern, std::string_view plain_pattern) {
  const std::string s = text::trim(entry);
  if (s.empty()) return "";
  for (const auto& end : _PREDICATE_END)
    if (text::ends_with(s, end)) return _as_sentence(s, noun_pattern);
  return _as_sentence(s, ends_plain_predicate(s) ? plain_pattern : noun_pattern);
}

// A non-empty signature in the profile replaces the whole built block, including the separator.
std::string _signature_block(const SenderProfile& p) {
  if (!p.signature.empty()) return p.signature;
  // The block starts with the "--" separator. Empty fields give no line, and department and title
  // share one line.
  std::vector<std::string> lines = {"--"};
  auto add = [&](const std::string& line) {
    if (!line.empty()) lines.push_back(line);
  };
  add(p.company_name);
  add(text::trim(p.sender_address));
  std::vector<std::string> role;
  for (const auto* part : {&p.department, &p.title})
    if (!part->empty()) role.push_back(*part);
  add(text::join(role, " "));
  add(p.sender_name);
  if (!p.sender_email.empty()) add("Email: " + p.sender_email);
  if (!p.phone.empty()) add("TEL: " + p.phone);
  add(p.company_url);
  return text::join(lines, "\n");
}

// Brings a body down to limit code points by dropping whole blocks separated by "\n\n". The first
// block and the last _KEEP_TAIL_BLOCKS blocks are kept, and middle blocks are dropped from the
// front until the body fits. For example, with blocks A to G, A and E, F, G stay, and B, then C,
// then D go.
std::string _shrink(const std::string& body, long long limit) {
  auto fits = [&](const std::string& s) { return static_cast<long long>(text::utf8_length(s)) <= limit; };
  if (fits(body)) return body;
  std::vector<std::string> blocks = text::split(body, "\n\n");
  // With three or fewer blocks there is nothing to drop, so the body is returned even though it is
  // over the limit.
  if (blocks.size() <= static_cast<size_t>(_KEEP_TAIL_BLOCKS)) return body;

  const std::string head = blocks.front();
  const std::vector<std::string> tail(blocks.end() - _KEEP_TAIL_BLOCKS, blocks.end());
  std::vector<std::string> middle(blocks.begin() + 1, blocks.end() - _KEEP_TAIL_BLOCKS);
  auto joined = [&] {
    std::vector<std::string> all = {head};
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return text::join(all, "\n\n");
  };
  std::string candidate = joined();
  // The earliest explanation goes first; call to action, signature and opt-out stay whole.
  while (!middle.empty() && !fits(candidate)) {
    middle.erase(middle.begin());
    candidate = joined();
  }
  if (fits(candidate)) return candidate;

  // At this point the middle is gone. Rebuilding without an empty head avoids a leading blank line
  // before the last resort.
  std::vector<std::string> kept;
  if (!head.empty()) kept.push_back(head);
  kept.insert(kept.end(), tail.begin(), tail.end());
  candidate = text::join(kept, "\n\n");
  // A web address must never be cut, so such a text stays over the limit.
  if (fits(candidate) || text::contains(candidate, "http")) return candidate;
  // Last resort: a plain code-point prefix, with a negative limit treated as zero.
  return text::utf8_prefix(candidate, static_cast<size_t>(std::max<long long>(limit, 0)));
}

// ---- the template message ----------------------------------------------------------------------

GeneratedMessage generate_template(const models::Company& c, const SenderProfile& p, const std::string& channel,
                                   std::optional<long long> max_chars) {
  GeneratedMessage msg;
  msg.evidence = _company_facts(c);
  // A max_chars that is absent or zero lets the profile's length name decide, for example 800 for
  // "長め"; a negative max_chars is used as it is.
  const long long upper = (max_chars && *max_chars != 0) ? *max_chars : length_bounds(p.length).upper;

  // What the user's own list says was not seen anywhere by us: it is said as known, not as seen.
  const bool mine = user_supplied(c);
  // Candidates are collected in the order prefecture, industry, description, services, and only
  // the first two are kept.
  std::vector<std::string> relation;
  if (present(c.prefecture))
    relation.push_back(mine ? *c.prefecture + "を拠点に事業をされていると存じます"
                            : *c.prefecture + "を拠点に事業をされていることを公開情報で拝見しました");
  if (present(c.industry)) {
    const std::string certainty = c.industry_certainty.value_or("不明");
    // Imported data is phrased as assumed ("存じます") and public data as seen. A guessed industry
    // gets an apology whatever its source, and an industry of unknown certainty is left out.
    if (certainty == "確定")
      relation.push_back(mine ? *c.industry + "の分野でご活躍と存じます" : *c.industry + "分野での取り組みを拝見しました");
    else if (certainty == "推定")
      relation.push_back(*c.industry + "に関わる事業と拝察しております（誤りでしたらご容赦ください）");
  }
  if (present(c.description))
    relation.push_back("公式サイトに記載の「" + text::utf8_prefix(*c.description, 60) + "」を拝見しました");
  // What the website says of the company's own services, when nothing above was found.
  if (present(c.services))
    relation.push_back("公式サイトでご紹介の「" + text::utf8_prefix(*c.services, 40) + "」を拝見しました");
  if (relation.size() > 2) relation.resize(2);
  // Two sentences in a row ending "拝見しました" read as a form letter: the second says it differently.
  if (relation.size() == 2 && text::ends_with(relation[0], SEEN) && text::ends_with(relation[1], SEEN_OBJECT))
    relation[1] = relation[1].substr(0, relation[1].size() - std::string(SEEN_OBJECT).size()) + "にも関心を持っております";
  // Sentences are joined with "。". With no relation sentence, imported data gets a neutral line of
  // interest and public data gets DEFAULT_RELATION.
  const std::string relation_paragraph =
      !relation.empty() ? text::join(relation, "。") + "。" : mine ? "貴社の事業に関心を持っております。" : DEFAULT_RELATION;

  const std::string problem = p.problems_solved.empty() ? DEFAULT_PROBLEM : p.problems_solved;
  // benefit falls back to the summary, but the benefit line is only added when benefits itself is
  // set.
  const std::string benefit = p.benefits.empty() ? p.service_summary : p.benefits;

  // A contact person named in the user's list is addressed by name.
  std::string person = c.contact_name ? text::trim(*c.contact_name) : std::string();
  // Honorifics are stripped so "様" is never doubled. For example, "田中 様" becomes "田中", then "田中様";
  // with no name, the greeting uses "ご担当者様".
  for (const char* honorific : {"様", "さま", "殿", "さん"})
    if (text::ends_with(person, honorific)) person = text::trim(person.substr(0, person.size() - std::string(honorific).size()));
  const std::string greeting = c.name + " " + (person.empty() ? "ご担当者" : person) + "様";
  // Empty strings become blank lines once joined with "\n", which creates the "\n\n" blocks that
  // _shrink works on. The last three blocks are the call to action, the signature and the opt-out.
  std::vector<std::string> lines = {
      greeting,
      "",
      "突然のご連絡失礼いたします。" + p.company_name + "の" + p.sender_name + "と申します。",
      "",
      relation_paragraph,
      "そのうえで、" + problem + "に関してお役に立てる可能性があると考えご連絡しました。",
      "",
      "弊社が提供する「" + p.service_name + "」は、" + summary_sentence(p.service_summary),
  };
  if (!p.strengths.empty()) lines.push_back(_fitted(p.strengths, "特徴は{}です。", "特徴は、{}ことです。"));
  // Without benefits of its own the summary would only be said a second time in a row.
  if (!p.benefits.empty()) lines.push_back(_fitted(benefit, "導入により{}が見込めます。", "導入により、{}ことが期待できます。"));
  if (!p.track_record.empty()) lines.push_back("これまでの導入実績: " + p.track_record);
  lines.push_back("");
  lines.push_back(p.cta.empty() ? DEFAULT_CTA : p.cta);
  lines.push_back("ご不要でしたら、その旨ご返信いただければ以後ご連絡は差し控えます。");
  lines.push_back("");
  lines.push_back(_signature_block(p));
  lines.push_back("");
  lines.push_back(_unsubscribe_block(p, channel));
  std::string body = text::join(lines, "\n");

  // A contact form has no addressee line.
  if (channel == "form" && text::starts_with(body, greeting + "\n\n")) body.erase(0, greeting.size() + 2);

  // Sanitizing comes before measuring, so removed phrases do not count toward the limit.
  auto [clean, warnings] = _sanitize(body, p);
  body = std::move(clean);
  msg.warnings = std::move(warnings);
  if (channel == "form" && text::contains(p.unsubscribe_note, "本メール"))
    msg.warnings.push_back("配信停止の案内に「本メール」とありますが、フォームからの送信はメールではありません。営業文生成設定で見直してください");
  // _shrink can still return text over upper, for example when the text contains a URL.
  if (static_cast<long long>(text::utf8_length(body)) > upper) {
    msg.warnings.push_back("文字数上限(" + std::to_string(upper) + ")に合わせて調整しました");
    body = _shrink(body, upper);
  }

  const std::string industry = present(c.industry) ? *c.industry : "事業";
  // Three subject candidates; the first one becomes the default subject.
  msg.subjects = {
      p.service_name + "のご案内（" + p.company_name + "）",
      c.name + "様の" + industry + "に関するご提案：" + p.service_name,
      p.service_name + "のご相談",
  };
  msg.subject = msg.subjects.front();
  msg.body = std::move(body);
  msg.generator = "template";
  msg.char_count = static_cast<long long>(text::utf8_length(msg.body));
  disclosure::complete_message(msg, p, channel, false);
  return msg;
}

// ---- the choice between writers ------------------------------------------------------------------

GeneratedMessage generate(const models::Company& c, const SenderProfile& p, const std::string& channel,
                          std::optional<long long> max_chars, const std::string& prefer) {
  // This check runs before either writer, so neither path sees a profile with blank required
  // fields.
  const auto missing = p.missing_required();
  if (!missing.empty()) throw InvalidArgument("営業文生成設定が不足しています: " + text::join(missing, "、"));

  // prefer set to "template" skips the AI path; any other value, "auto" included, tries it when a
  // key is set.
  const bool has_key = !config::get_settings()->openai_api_key().empty();
  if (prefer != "template" && has_key) {
    // Any std::exception from the AI writer leads to the template. Only the error's kind is logged
    // and shown in the warning.
    try {
      return generate_openai(c, p, channel, max_chars);
    } catch (const std::exception& e) {
      const std::string kind = error_kind(e);
      logging::get_logger("generator").warning("OpenAI 生成に失敗したためテンプレートへフォールバック: %s", kind);
      GeneratedMessage msg = generate_template(c, p, channel, max_chars);
      msg.warnings.push_back("OpenAI での生成に失敗したためテンプレートで生成しました（" + kind + "）");
      return msg;
    }
  }
  GeneratedMessage msg = generate_template(c, p, channel, max_chars);
  // This warning appears only when no key is set, not when prefer chose the template.
  if (!has_key) msg.warnings.push_back(connections::screen_name("OPENAI_API_KEY") + "が未設定のためテンプレートで生成しました");
  return msg;
}

}  // namespace voramo::generator
