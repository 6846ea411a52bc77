/*
 * Analyses the text of a reply: it finds a request to stop mailing us, classes an offer reply as
 * interested or not, and tells whether the reply is an out-of-office one and when the writer is
 * back. Japanese text is first folded by fold (NFKC, lower case, katakana to hiragana, white space
 * dropped), so every Japanese pattern is compiled through fold_pattern to match that form. English
 * text goes through fold_spaced instead. Each candidate phrase is then weighed against its
 * context: a denial after it, a notice, a past event, a condition or a channel other than mail.
 * Every regex set is a function-local static, compiled once on first use. fresh_text is meant to
 * cut the quoted part before the other functions are given the body.
 */
#include "app/inbox/phrases.h"

#include <chrono>
#include <vector>

#include "platform/mail_parse.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

using replies::ReplyClass;

// Katakana U+30A1..U+30F6 lie exactly 0x60 above their hiragana, e.g. ア U+30A2 becomes あ U+3042;
// everything else, including the long mark ー (U+30FC), passes unchanged.
char32_t hiragana_of(char32_t cp) { return cp >= 0x30A1 && cp <= 0x30F6 ? cp - 0x60 : cp; }

// Patterns are written as people write (katakana included) and compiled in folded form. Only
// NFKC and kana are applied: the patterns' own escapes and classes must keep their case.
std::string fold_pattern(std::string_view pattern) {
  const std::string n = text::nfkc(pattern);
  std::string out;
  // utf8_next advances i past one code point, so the loop walks code points, not bytes.
  for (size_t i = 0; i < n.size();) text::utf8_append(out, hiragana_of(text::utf8_next(n, i)));
  return out;
}

// The compiled pattern sees fold's output: no white space and lower case, which is why pattern
// words such as dm or zoom are written in lower case here.
Regex folded(std::string_view pattern) { return Regex(fold_pattern(pattern)); }

// NFKC and lower case with white space runs kept as one blank: English needs its word breaks.
std::string fold_spaced(std::string_view s) { return collapse_spaces(text::lower(text::nfkc(s))); }

// ---- the words the families are made of ---------------------------------------------------------

const std::string N_MAIL = "(?:メールマガジン|メルマガ|メール|e-?mail|mail|dm|ダイレクトメール|ニュースレター|newsletter)";
// The hiragana readings are spelled out because a kanji word and its kana spelling are different
// strings even after folding; katakana words like ストップ need no second spelling, as they fold to
// the same hiragana as the text.
const std::string N_SEND = "(?:配信|はいしん|送信|そうしん|ご?送付|そうふ|発信)";
const std::string N_CONTACT =
    "(?:ご?連絡|れんらく|ご?案内|あんない|営業活動|営業行為|営業|えいぎょう|セールス活動|セールス|勧誘|かんゆう|アプローチ|情報提供|情報配信|お知らせ|宣伝|"
    "広告)";
// One word of any of the three groups; N_ANY chains up to three of them.
const std::string N_ONE = "(?:" + N_MAIL + "|" + N_SEND + "|" + N_CONTACT + ")";
// A chain such as メールでのご連絡, ご案内メールの配信, 貴社からの営業メール.
const std::string N_ANY = "(?:(?:貴社|御社|そちら|あなた|そちら様)(?:から|より)?の)?" + N_ONE +
                          "(?:(?:の|・|や|、|での|による|/)?" + N_ONE + "){0,2}";
const std::string STOP = "(?:停止|ていし|中止|ちゅうし|解除|かいじょ|ストップ|取りやめ|取り止め|とりやめ|打ち切り|打切り)";
const std::string STOP_VERB = "(?:止め|とめ|停め|やめ|辞め|ストップし|停止し|中止し|打ち切っ|うちきっ)";
// The negative lookaheads keep adjectival uses out: 不要な書類 or 不要品 is no refusal of mail, and ご遠慮なく
// (feel free) is the opposite of one.
const std::string REFUSE =
    "(?:不要(?!な|に|品|物|分|部)|ふよう(?!な|に)|いりません|要りません|いらない|いらん|"
    "必要(?:は|も|が)?(?:ありません|ございません|ないです|ない(?=ので|。|!|$))|"
    "結構(?=です|でござい|。|!|$)|けっこう(?=です|。|!|$)|お断り|おことわり|ご?遠慮(?!なく|なさらず|せず)|"
    "お?控え|しないで|なさらないで|送らないで|迷惑(?=です|だ|なので|して|。|!|$))";
const std::string ADVERB = "(?:今後|以後|以降|これ以上|もう|二度と|にどと|次回以降|次回から|金輪際)";
// Any run of particles and intensifiers, so 今後は一切 and 今後とも both bridge ADVERB to the refusal.
const std::string FILL = "(?:は|とも|の|も|、|共|一切|いっさい|すべて|全て)*";

// Families of asking us to stop, each as several ways of writing it.
const std::vector<Regex>& yes_patterns() {
  // The list order only decides which phrase is reported when several families match; any match
  // that passes japanese_request makes the reply a request.
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const std::string& p : std::vector<std::string>{
             // stop sending / stop the mail
             N_ANY + "(?:の|を|は|も|について)?(?:一時)?" + STOP,
             N_ANY + "(?:を|は|も)?" + STOP_VERB,
             "(?:^|[。!?、])(?:もう|すぐに|至急|直ちに|早急に)?(?:配信停止|停止|ストップ|中止)(?:を|して|で|に)?"
             "(?:希望|お願い|おねがい|ください|下さい|願|ねがい|を望|して(?:ほしい|欲しい|もらえ|いただけ|頂け)|!|。|$)",
             "(?:^|[。!?、])(?:もう)?(?:やめて|止めて|ストップして)(?:ください|下さい|くれ|ほしい|欲しい|もらえ|いただけ|頂け|!|。|$)",
             // do not send
             "(?:送ら|おくら|送信し|配信し|送付し|発信し|連絡し|れんらくし|メールし|案内し|営業し|送って(?:こ|く)|送りつけ|送り付け|"
             "送信され|配信され|連絡され|送信なさら|ご連絡なさら)(?:ないで|ないよう|ぬよう|ないこと)",
             "(?:送る|送ってくる|送信する|連絡する|れんらくする|メールする|よこす|寄越す)な(?=$|[。!、よっー])",
             "(?:お?送り|送って|送付して|送信して|配信して|ご?連絡|連絡して|ご?案内)(?:いただか|頂か|もらわ|下さら|くださら)なくて"
             "(?:結構|けっこう|大丈夫|だいじょうぶ|いい|よい|良い|かまいません|構いません)",
             "(?:お?送り|送信|配信|ご?連絡|メール)(?:いただく|する|される|頂く)?(?:必要|ひつよう)(?:は|も)?(?:ありません|ございません|ない|なし)",
             "(?:二度と|にどと)(?:は)?(?:送|おく|連絡|れんらく|ご連絡|メール|配信)",
             // refrain from sending
             N_ANY + "(?:の|を|は|も|ともに|とも|共に|につきましては|については|に関しては|、)*(?:今後|以後|以降|、)*"
                     "(?:一切|いっさい|全て|すべて)?"
                     "(?:お?控え|ひかえ|ご?遠慮(?!なく|なさらず|せず)|えんりょ(?!なく)|差し?控え|さしひかえ|自粛|お断り|おことわり|"
                     "断り|拒否|きょひ|辞退|禁止|謝絶|受け?付け?て(?:おりません|いません)|お受け(?:して|いたして)?(?:おりません|いません))",
             // take us off a list
             "(?:リスト|名簿|宛先|あて先|あてさき|配信先|送信先|送付先|アドレス帳|配信対象|送信対象|送付対象|データベース|"
             "メーリングリスト)(?:(?:から|より)[^。]{0,15}?|を|の)?(?:の)?(?:削除|さくじょ|外し|はずし|外す|除外|抹消|消し|消去|除い|除き|"
             "抜い|抜き)",
             "(?:メール)?アドレス(?:を|の)(?:削除|さくじょ|消去|消し|抹消)",
             // do not wish to receive
             "(?:受信|じゅしん|受け取り|受けとり|うけとり|受取|受け取る)(?:を|は|も|すること|する事)?(?:一切)?"
             "(?:希望(?:し|いたし|致し)(?:ません|ておりません|ていません)|望み?ません|望んでおりません|望んでいません|"
             "たくありません|たくない|たくございません|"
             "したくありません|したくない|したくございません|拒否|きょひ|お断り|辞退|いたしかねます|不要|必要ありません)",
             N_ANY + "(?:を|は|も)?(?:今後|一切)*(?:希望(?:し|いたし|致し)(?:ません|ておりません|ていません)|望んでおりません|"
                     "望んでいません|望みません|求めておりません|求めていません)",
             // no need for further mail
             ADVERB + FILL + "(?:" + N_ANY + ")?(?:は|も|を|の|、|一切|いっさい|共に|ともに)*" + REFUSE,
             N_ANY + "(?:は|も)?(?:今後|以後|もう)?(?:一切|いっさい)?" +
                 "(?:不要(?!な|に|品|物|分|部)|ふよう(?!な|に)|いりません|要りません|いらない|いらん|"
                 "必要(?:は|も|が)?(?:ありません|ございません|ないです|ない(?=ので|。|!|$))|結構(?=です|でござい|。|!|$)|"
                 "けっこう(?=です|。|!|$)|お断り|おことわり|迷惑(?=です|だ|なので|して|。|!|$))",
             // subscriptions
             "(?:購読|こうどく|登録|とうろく|メルマガ|メールマガジン|配信登録|会員登録)(?:を|の)?"
             "(?:停止|解除|かいじょ|取り?消し|取消|やめ|解約|抹消|削除)",
         })
      r.push_back(folded(p));
    return r;
  }();
  return v;
}

// Compiled as written, not folded: they run on fold_spaced text, which is lower case with single
// blanks, so \s+ meets one space. The last pattern only matches a sentence that is the bare word
// stop.
const std::vector<Regex>& english_yes() {
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "\\bunsubscrib",
             "\\bopt[\\s-]?out\\b",
             "\\bremove\\s+(?:me|us|my|our|this\\s+(?:address|e-?mail))\\b",
             "\\bplease\\s+remove\\b",
             "\\btake\\s+(?:me|us|my\\s+\\w+|our\\s+\\w+|this\\s+\\w+)\\s+off\\b",
             "\\bstop\\s+(?:e-?mailing|mailing|sending|contacting|spamming|writing\\s+to|messaging)\\b",
             "\\bplease\\s+stop\\b(?!\\s+(?:by|in|at))",
             "\\b(?:do\\s+not|don'?t|never)\\s+(?:contact|e-?mail|send\\s+(?:me|us|any|more|further|this)|write\\s+to|reach\\s+out)",
             "\\bno\\s+(?:more|further)\\s+(?:e-?mails?|mails?|messages|contact|solicitations?)\\b",
             "\\b(?:no\\s+longer|do\\s+not|don'?t)\\s+(?:wish|want|like)\\s+to\\s+(?:receive|be\\s+contacted|hear|get)",
             "\\bdelete\\s+(?:me|my\\s+(?:e-?mail|address|contact|details|data))",
             "^\\s*stop\\s*[.!]?\\s*$",
         })
      r.emplace_back(p);
    return r;
  }();
  return v;
}

// It may ask us to stop, or it may only refuse the offer: a person decides.
const std::vector<Regex>& unsure_patterns() {
  // A match here makes the finding Unsure, never Yes. 迷惑 is excluded where it names a spam folder
  // or filter, or apologises (迷惑をおかけ), and スパム where it names a folder or a filter verdict.
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "(?:ご?提案|情報|ご?紹介)(?:は|も)?(?:今後|一切)*(?:不要(?!な|に)|いりません|要りません|結構(?=です|。|!|$)|"
             "けっこう(?=です|。|!|$)|必要(?:は)?(?:ありません|ございません)|お断り)",
             "迷惑(?!メール(?:フォルダ|ボックス|box|フィルタ|に(?:入|振|分|なって)|と判定|扱い)|を(?:おかけ|かけ|お掛け|おか)|"
             "をおかけ|がかか|をかけ|料)",
             "(?:スパム|spam)(?!フォルダ|folder|box|ボックス|に(?:入|振|分)|判定|扱い)",
             "しつこい|しつこく|困ります|こまります",
             "(?:^|[。!?])もう(?:いい|大丈夫|だいじょうぶ|十分|じゅうぶん)(?:です|。|!|$)",
         })
      r.push_back(folded(p));
    return r;
  }();
  return v;
}

// A short answer that only says no: whether to the offer or to all mail, a person decides.
const Regex& terse_refusal() {
  // Anchored at both ends, so the whole sentence must be the refusal, with at most a polite
  // lead-in: いいえ、結構です。 matches, 結構ですが資料をください does not. nothanks is written without its space
  // because fold drops white space.
  static const Regex r = folded(
      "^(?:いえ|いいえ|いや|すみません|申し訳(?:ありません|ございません)(?:が)?|せっかくですが|悪いけど|悪いですが|"
      "恐れ入りますが|恐縮ですが)?(?:、)?(?:弊社|当社|うち)?(?:は|では)?(?:不要|結構|けっこう|いりません|要りません|必要ありません|"
      "必要ないです|必要ございません|お断りします|お断りいたします|ご遠慮します|ご遠慮いたします|nothanks|nothankyou|"
      "notinterested)(?:です|でございます)?(?:。|!|\\.)*$");
  return r;
}

// ---- what keeps a match from being a request ------------------------------------------------------

// The phrase denied right after it: 配信停止は希望しません, 止めないで.
const Regex& denial_after() {
  // Searched on the text right after the match and anchored there: for 配信停止は希望しません the match 配信停止
  // is followed by は希望しません, so it is no request.
  static const Regex r = folded(
      "^(?:」|』)?(?:は|を|の|も)?(?:しないで|不要|希望しません|希望いたしません|望みません|しなくて|しません|希望していません|"
      "結構です|けっこうです|必要(?:は|も)?(?:ありません|ない|ございません)|されると困|しないよう|なさらないで|ではなく|じゃなく|"
      "ない|ず|なくて|ません|るつもりはありません)");
  return r;
}

// A notice about how to stop, not a request: our footer quoted without marks, a newsletter's.
const Regex& notice_after() {
  // For example 「配信停止」とご返信ください: after the match comes 」とご返信, which is the footer's instruction,
  // not the writer's wish.
  static const Regex r = folded(
      "^(?:」|』|\")?(?:と(?:ご)?(?:返信|連絡|記入|記載|入力|お送り|送信|書い|明記|お書き|ご記入))|"
      "^(?:を|の|は|に)?(?:ご)?(?:希望|要望|ご希望)(?:の|される|する|なさる)?(?:場合|方|際|とき|時|お客様)|"
      "^(?:は|の方は|の際は|の場合は|をご希望の|を希望される|をされる|される場合|する場合|したい場合|の手続き|手続き|の方法は|方法は|は下記|は以下|"
      "はこちら|こちら|のurl|url|のリンク|用の|用アドレス|窓口|受付|のご?連絡先|の受付|をご?希望の際|について(?:は)?(?:下記|以下|こちら))");
  return r;
}

// An event that happened (送信を停止しておりました), not a request.
const Regex& past_after() {
  // 停止しておりました gives し + ており + ました after the match. 中 counts as well, for an ongoing state like
  // 停止中, but 中止 does not.
  static const Regex r = folded(
      "^(?:し|され|させ)?(?:て(?:おり|い)(?:ます|ました|た(?!だ)|る)|ました(?!が|のに)|た(?!はず|のに|が|けど|にも)|中(?!止))");
  return r;
}

// Before the phrase in its sentence: a condition (〜の場合は), so a notice.
const Regex& notice_before() {
  // Searched in the sentence text before the match: 配信停止をご希望の方は describes a condition, so it is a
  // notice.
  static const Regex r = folded("(?:場合は|場合には|方は|方へ|方に|際は|ときは|時は|お客様は|皆様は|ご希望の方)");
  return r;
}

// Channels other than mail: a refusal of them leaves mail open.
const Regex& other_channel() {
  // Only decides in combination with mail_word: a clause naming 電話 and no mail word leaves mail
  // allowed.
  static const Regex r = folded(
      "(?:電話|でんわ|tel|携帯|fax|ファックス|ファクス|郵送|訪問|来社|飛び込み|飛込み|添付|ファイル|zip|パスワード|書類|請求書|"
      "時間外|夜間|休日|土日|早朝|深夜|営業時間|個人宛)");
  return r;
}
const Regex& mail_word() {
  static const Regex r = folded("(?:メール|mail|配信|メルマガ|dm|ダイレクトメール)");
  return r;
}

// Searched per sentence; any hit drops the whole sentence, so a newsletter footer such as to
// unsubscribe click here never counts.
const Regex& english_notice() {
  static const Regex r("\\bif you\\b|\\bclick\\b|\\blink\\b|\\bhere\\b|\\bat any time\\b|\\byou (?:can|may)\\b|^to unsubscribe\\b|"
                       "\\bto opt[\\s-]?out\\b,|\\bmanage (?:your )?(?:preferences|subscription)");
  return r;
}
// Anchored at the end of the text before the match: in do not unsubscribe, the text before
// unsubscrib ends with do not plus a blank.
const Regex& english_denial_before() {
  static const Regex r("\\b(?:do\\s+not|don'?t|not)\\s+$");
  return r;
}

// at_byte_before is a byte offset; 。 is three bytes in UTF-8, hence the three-byte look-back.
// Full-width ! and ? have already become ASCII under NFKC, so one byte suffices for them.
bool is_boundary(std::string_view s, size_t at_byte_before) {
  // "。" and "!" / "?" (NFKC folds the full-width ones) end a sentence.
  if (at_byte_before == 0) return true;
  const char c = s[at_byte_before - 1];
  if (c == '!' || c == '?') return true;
  return at_byte_before >= 3 && s.substr(at_byte_before - 3, 3) == "。";
}

// The sentence around [begin, end) of the folded text.
std::pair<size_t, size_t> sentence_of(std::string_view s, size_t begin, size_t end) {
  // a steps back to just after the previous terminator or to 0; b stops on the next terminator,
  // which is left out of the range.
  size_t a = begin;
  while (a > 0 && !is_boundary(s, a)) --a;
  size_t b = end;
  while (b < s.size()) {
    if (s[b] == '!' || s[b] == '?') break;
    if (s.substr(b, 3) == "。") break;
    ++b;
  }
  return {a, b};
}

// Any one context check rejects the match; only a match that passes all of them is a request.
bool japanese_request(std::string_view s, const Regex::Match& m) {
  const std::string_view after = s.substr(m.end());
  if (denial_after().search(after) || notice_after().search(after)) return false;
  const auto [a, b] = sentence_of(s, m.begin(), m.end());
  const std::string_view before = s.substr(a, m.begin() - a);
  if (notice_before().search(before)) return false;
  // A refusal of calls or visits leaves mail open: judged in the clause of the phrase.
  const std::string_view sentence = s.substr(a, b - a);
  const size_t at = m.begin() - a;
  // 、 is three bytes, so ca skips past it; with no 、 before the match the clause starts at the
  // sentence's start.
  size_t ca = sentence.rfind("、", at);
  ca = ca == std::string_view::npos ? 0 : ca + 3;
  // find yields npos when no 、 follows, and min then clamps the clause end to the sentence end.
  const size_t cb = std::min(sentence.size(), sentence.find("、", m.end() - a));
  const std::string_view clause = sentence.substr(ca, cb - ca);
  // For example お電話でのご連絡はご遠慮ください is no request to stop mail, while お電話やメールでのご連絡はご遠慮ください still is.
  if (other_channel().search(clause) && !mail_word().search(clause)) return false;
  // An event, not a request: the stop and subscription families only.
  const std::string_view word = s.substr(m.begin(), m.end() - m.begin());
  // Only these families are checked for a past event, so 配信を停止しました is passed over while 送らないでください
  // is never questioned this way.
  if ((word.find("停止") != std::string_view::npos || word.find("中止") != std::string_view::npos ||
       word.find("解除") != std::string_view::npos || word.find("止め") != std::string_view::npos) &&
      past_after().search(after))
    return false;
  return true;
}

// Every match of a pattern is tried, not only its first, so a rejected notice earlier in the text
// does not hide a real request later on.
std::optional<std::string> first_request(const std::string& folded_text) {
  for (const auto& re : yes_patterns())
    for (const auto& m : re.find_all(folded_text))
      if (japanese_request(folded_text, m)) return m.str();
  return std::nullopt;
}

// Each sentence runs up to the next . ! or ?; a sentence is checked against all English patterns,
// and the first match not preceded by a negation is returned.
std::optional<std::string> first_english_request(const std::string& spaced) {
  // Sentence by sentence: a notice sentence ("to unsubscribe, click here") is passed over.
  static const Regex sentence_end("[.!?\\n]\\s*|\\s{2,}");
  size_t from = 0;
  // Using <= lets an empty last piece after trailing punctuation be looked at as well.
  while (from <= spaced.size()) {
    const auto end = sentence_end.search(spaced, from);
    const size_t stop = end ? end->begin() : spaced.size();
    const std::string sentence = spaced.substr(from, stop - from);
    if (!english_notice().search(sentence))
      for (const auto& re : english_yes())
        if (auto m = re.search(sentence))
          if (!english_denial_before().search(std::string_view(sentence).substr(0, m->begin()))) return m->str();
    if (!end) break;
    // Taking from+1 when the match ends at from keeps the loop moving forward.
    from = end->end() > from ? end->end() : from + 1;
  }
  return std::nullopt;
}

// Only short replies count: over 80 code points it is never terse. For example ありがとうございます。 then
// 結構です。 on a second line is cut into pieces, and the piece 結構です。 matches.
bool terse_no(const std::string& fresh) {
  if (text::utf8_length(fresh) > 80) return false;
  for (const auto& line : text::split(fresh, "\n")) {
    const std::string f = fold(line);
    if (f.empty()) continue;
    static const Regex sentences("[。!?]");
    size_t from = 0;
    for (;;) {
      const auto end = sentences.search(f, from);
      // Each piece keeps its own terminator, which terse_refusal allows at its end.
      const std::string part = f.substr(from, (end ? end->end() : f.size()) - from);
      if (terse_refusal().search(part)) return true;
      if (!end) break;
      from = end->end();
    }
  }
  return false;
}

// ---- offers: interested or not -------------------------------------------------------------------

const std::vector<Regex>& interested_strong() {
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "(?:資料|カタログ|パンフレット|詳細|詳しい(?:内容|情報|資料)|料金表|価格表|料金|価格|お?見積り?|見積書|提案書|サンプル|事例)"
             "(?:を|も|など|等|について|だけ|のみ)?(?:お?送り|送って|送付|ご?送付|いただけ|頂け|いただき|頂き|ください|下さい|希望|お願い|おねがい|"
             "ほしい|欲しい|拝見したい|見たい|確認したい|もらえ|頂戴)",
             "(?:打ち?合わ?せ|面談|商談|ミーティング|mtg|web会議|オンライン会議|zoom|teams)(?:を|の|で|に)?"
             "(?:お願い|希望|設定|調整|できれば|したい|させて|いかが|可能|お?時間|候補|日程)",
             "(?:お?話を(?:伺|うかが|聞|聴|お聞き)|ご?説明を(?:伺|聞|お聞き|いただ|頂|お願い|受け)|詳しく(?:お?話|聞|伺|教え|知り|説明))",
             "デモ(?:を|の)?(?:お願い|希望|見|拝見|いただ|頂|したい|依頼)",
             "(?:日程|ご都合|候補日)(?:を|の|について)?(?:調整|候補|ご?提示|教え|いただ|頂|お知らせ|お聞かせ|お送り)",
             "(?:来週|再来週|今週|月曜|火曜|水曜|木曜|金曜|\\d{1,2}月\\d{1,2}日|\\d{1,2}/\\d{1,2})(?:の)?[^。]{0,12}(?:空いて|あいて|伺え|ご都合|可能です|いかがでしょう)",
             "お電話(?:を)?(?:ください|下さい|いただけ|頂け|お願い)",
         })
      r.push_back(folded(p));
    return r;
  }();
  return v;
}

// Only wins when no refusal is found; 興味ありません is kept out by the (?!ません) lookahead.
const std::vector<Regex>& interested_soft() {
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "(?:興味|関心|きょうみ)(?:が|を)?(?:あり(?!ません)|ある|持ち|もち|持って|ございます|湧き|わき|深)",
             "(?:前向き|ぜひ|是非)(?:に)?(?:検討|お願い|お話|話を|一度|詳しく)",
             "検討(?:したい|させて|いたします|します|中|してみ)",
             "導入を(?:検討|考え)",
             "(?:トライアル|無料体験|お試し|試用)(?:を|に)?(?:希望|お願い|したい|申し込|申込|させて)",
             "試して(?:みたい|みます)",
         })
      r.push_back(folded(p));
    return r;
  }();
  return v;
}

const std::vector<Regex>& not_interested() {
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "(?:見送|みおく)(?:り|らせ|ります|る|って)",
             "(?:興味|関心|きょうみ)(?:は|が)?(?:ありません|ございません|ない|無い|持てません)",
             "(?:必要|ひつよう)(?:性)?(?:は|が)?(?:ありません|ございません|ない(?:です|ので|。|$)|感じて(?:おりません|いません))",
             "不要(?:です|でございます|と(?:判断|考え)|(?:。|$))",
             "(?:間に合って|足りて|既に導入|すでに導入|導入済み|他社(?:の|を|で)?(?:サービス|製品|ツール|システム)?(?:を)?(?:利用|使用|導入|契約)|"
             "他社で(?:対応|決定)|自社で(?:対応|開発))",
             "(?:お断り|辞退)(?:します|いたします|させて|申し上げ)",
             "検討(?:は)?(?:いたしません|しません|できません|しておりません|の予定はございません|予定はありません)",
             "(?:ご縁がなかった|ご期待に(?:添え|沿え)|お役に立て(?:ない|ず)|今回は(?:結構|ご遠慮))",
         })
      r.push_back(folded(p));
    return r;
  }();
  return v;
}

const std::vector<Regex>& english_interested() {
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "\\binterested\\s+in\\b", "\\bwould\\s+(?:like|love)\\s+to\\s+(?:know|learn|hear|see|talk|meet|try)",
             "\\bsend\\s+(?:me|us)\\s+(?:more|the|some|a|your)\\b", "\\b(?:schedule|set\\s+up|book|arrange)\\s+(?:a|an)\\s+(?:call|meeting|demo)",
             "\\blet'?s\\s+(?:talk|meet|schedule)", "\\b(?:call|ring)\\s+me\\b", "\\b(?:pricing|quote|demo)\\b",
         })
      r.emplace_back(p);
    return r;
  }();
  return v;
}

const std::vector<Regex>& english_not_interested() {
  static const std::vector<Regex> v = [] {
    std::vector<Regex> r;
    for (const char* p : {
             "\\bnot\\s+interested\\b", "\\bno\\s+thank(?:s|\\s+you)\\b", "\\bwe(?:'re|\\s+are)\\s+(?:all\\s+)?set\\b",
             "\\balready\\s+(?:have|use|using|work\\s+with)\\b", "\\bnot\\s+(?:a\\s+)?(?:fit|priority|right\\s+now)\\b",
             "\\bpass\\s+on\\s+this\\b", "\\bdecline\\b", "\\bnot\\s+at\\s+this\\s+time\\b",
         })
      r.emplace_back(p);
    return r;
  }();
  return v;
}

// The first pattern, in list order, that matches anywhere; its matched text is returned.
std::optional<std::string> first_of(const std::vector<Regex>& res, const std::string& subject) {
  for (const auto& re : res)
    if (auto m = re.search(subject)) return m->str();
  return std::nullopt;
}

// ---- quoting --------------------------------------------------------------------------------------

const Regex& quote_start() {
  // Tested on trimmed raw lines, not folded text, so full-width forms such as ＞ and ：are listed
  // explicitly. It covers quote marks, wrote: headers, From lines, dated headers, the -- signature
  // separator and long rule lines.
  static const Regex r(
      "^(>|＞|-{2,}\\s*(original message|元のメッセージ|転送)|.*\\bwrote:\\s*$|.*書きました[:：]?\\s*$|"
      ".*のメッセージ[:：]\\s*$|.*のメール[:：]\\s*$|(from|差出人|送信者|送信元)\\s*[:：]|\\d{4}年\\d{1,2}月\\d{1,2}日.*[:：]\\s*$|"
      "\\d{4}[/-]\\d{1,2}[/-]\\d{1,2}.*[:：]\\s*$|-- ?$|[-=_*─━＝＊~～]{8,}\\s*$)",
      Regex::kIgnoreCase);
  return r;
}

// ---- dates of out-of-office replies --------------------------------------------------------------

using Days = std::chrono::sys_days;

// year_month_day::ok rejects days the month lacks, e.g. 2月30日, after the coarse range check.
std::optional<Days> make_date(int y, int m, int d) {
  if (y < 1900 || y > 2199 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)}, std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  return Days(ymd);
}

// The year of a date written without one: the mail's, or the next when the date would lie
// more than two months before the mail (a reply in December about early January).
std::optional<Days> infer(int y, int m, int d, const std::optional<Days>& mail_day) {
  // For example, with a mail of 2025-12-20, a date of 1月5日 would be 2025-01-05, more than 60 days
  // before, so it becomes 2026-01-05. With a mail of 2025-03-01, 2月20日 stays 2025-02-20. Without a
  // year and without a mail date, nothing is returned.
  if (y > 0) return make_date(y, m, d);
  if (!mail_day) return std::nullopt;
  const int year = static_cast<int>(std::chrono::year_month_day(*mail_day).year());
  auto day = make_date(year, m, d);
  if (day && *day < *mail_day - std::chrono::days(60)) day = make_date(year + 1, m, d);
  return day;
}

std::string ymd_text(Days d) {
  const std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// A missing group or a non-number gives 0, which make_date rejects as a month or day and infer
// reads as no year.
int to_int(const Regex::Match& m, size_t g) {
  if (!m.has(g)) return 0;
  long long v = 0;
  return text::parse_int(m.str(g), v) ? static_cast<int>(v) : 0;
}

// Compares the first three letters of an already lower-cased name, so sept and september both give
// 9; an unknown name gives 0.
int month_of(std::string_view name) {
  static constexpr const char* MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (name.substr(0, 3) == MONTHS[i]) return i + 1;
  return 0;
}

}  // namespace

// White space is dropped so that a phrase broken by a line wrap still matches, but a blank line
// (two or more newlines) becomes 。, so paragraphs stay separate sentences. For example 配信停止, a
// blank line, then 以上 folds to 配信停止。以上.
std::string fold(std::string_view in) {
  const std::string n = text::lower(text::nfkc(in));
  std::string out;
  out.reserve(n.size());
  int newlines = 0;
  for (size_t i = 0; i < n.size();) {
    const char32_t cp = text::utf8_next(n, i);
    if (text::is_space(cp)) {
      if (cp == '\n') ++newlines;
      continue;
    }
    // The empty check keeps a leading 。 out; the ends_with check avoids doubling one.
    if (newlines >= 2 && !out.empty() && !out.ends_with("。")) out += "。";
    newlines = 0;
    text::utf8_append(out, hiragana_of(cp));
  }
  return out;
}

// space is set only once output exists and is written only before a following character, so
// leading and trailing white space vanish and inner runs become one blank.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = text::utf8_next(s, i);
    if (text::is_space(cp)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// The body is cut at the first line that starts a quote or signature, and reading stops once more
// than 2000 code points are gathered; the line that crosses the limit is kept.
std::string fresh_text(const std::string& body) {
  std::string out;
  for (const auto& raw_line : text::split(text::replace_all(body, "\r\n", "\n"), "\n")) {
    const std::string line = text::trim(raw_line);
    if (quote_start().search(line)) break;
    if (!out.empty()) out += "\n";
    out += line;
    if (text::utf8_length(out) > 2000) break;
  }
  return text::trim(out);
}

// Order of precedence: a Yes in the subject (stripped of reply prefixes) beats one in the body,
// with Japanese tried before English. Only when neither holds a Yes are the unsure patterns tried,
// and last the terse refusal. The phrase is returned in folded form.
OptOutFinding find_opt_out(const std::string& subject, const std::string& fresh) {
  const std::string own_subject = mail::strip_reply_prefixes(subject);
  for (const std::string& source : {own_subject, fresh}) {
    if (auto p = first_request(fold(source))) return {OptOutLevel::Yes, *p};
    if (auto p = first_english_request(fold_spaced(source))) return {OptOutLevel::Yes, *p};
  }
  for (const std::string& source : {own_subject, fresh}) {
    const std::string f = fold(source);
    for (const auto& re : unsure_patterns())
      if (auto m = re.search(f)) return {OptOutLevel::Unsure, m->str()};
  }
  // The phrase reported is the whole folded reply, since the entire short text is the refusal.
  if (terse_no(fresh)) return {OptOutLevel::Unsure, fold(fresh)};
  return {};
}

// Unsure findings are dropped, so only a clear request yields a phrase.
std::optional<std::string> opt_out_phrase(const std::string& subject, const std::string& fresh) {
  const auto f = find_opt_out(subject, fresh);
  if (f.level != OptOutLevel::Yes) return std::nullopt;
  return f.phrase;
}

// Subject and body are joined by 。 so neither runs into the other's sentence. The English patterns
// see the body only.
TextClass classify_text(const std::string& subject, const std::string& fresh) {
  // A reply's subject is our own subject: only a subject the writer chose says something.
  bool was_reply = false;
  const std::string own = mail::strip_reply_prefixes(subject, &was_reply);
  const std::string f = (was_reply ? std::string() : fold(own) + "。") + fold(fresh);
  const std::string e = fold_spaced(fresh);
  const auto strong = first_of(interested_strong(), f);
  const auto soft = first_of(interested_soft(), f);
  const auto english_yes = first_of(english_interested(), e);
  auto no = first_of(not_interested(), f);
  if (!no) no = first_of(english_not_interested(), e);
  // A declined offer that still asks for something concrete (a meeting, material) is a lead.
  if (strong) return {ReplyClass::Interested, *strong};
  if (no) return {ReplyClass::NotInterested, *no};
  if (soft) return {ReplyClass::Interested, *soft};
  if (english_yes) return {ReplyClass::Interested, *english_yes};
  return {};
}

// Subject and body are searched together, the Japanese words on folded text and the English on
// spaced text.
bool says_out_of_office(const std::string& subject, const std::string& fresh) {
  static const Regex ja = folded(
      "(?:不在|ふざい|留守|休暇|お休み|出張|外出|休業|夏季休|年末年始休|離席)(?:に|を|の|中|を頂|をいただ|して|しており|いたして|のため|の為|期間|と|です|。)");
  static const Regex en("\\bout of (?:the )?office\\b|\\bon (?:annual |parental |sick )?leave\\b|\\bon vacation\\b|"
                        "\\baway from (?:the|my) (?:office|desk)\\b|\\bon holiday\\b");
  const std::string all = subject + "\n" + fresh;
  return ja.search(fold(all)).has_value() || en.search(fold_spaced(all)).has_value();
}

// mail_date is read by position as YYYY-MM-DD in its first ten characters. Only a date followed by
// a marker counts: back from (the date itself), until (the next day), or a range (the day after
// its end). Japanese is tried before English.
std::optional<std::string> return_date(const std::string& text_in, const std::string& mail_date) {
  std::optional<Days> mail_day;
  if (mail_date.size() >= 10) {
    long long y = 0, m = 0, d = 0;
    if (text::parse_int(mail_date.substr(0, 4), y) && text::parse_int(mail_date.substr(5, 2), m) &&
        text::parse_int(mail_date.substr(8, 2), d))
      mail_day = make_date(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  }
  const std::string f = fold(text_in);
  // 2026年12月21日(月) / 12月21日 / 12/21 / 2026/12/21 / 2026-12-21, then what follows it.
  static const Regex date_re(
      "(?:(\\d{4})[年/.-])?(\\d{1,2})[月/.-](\\d{1,2})日?(?:\\([^)]{0,6}\\))?");
  static const Regex back = folded(
      "^(?:\\d{1,2}:\\d{2})?(?:頃)?(?:より|から|以降|以後)(?:は|、)?(?:順次|通常|改めて)?(?:出社|戻|もど|復帰|通常|業務|対応|営業|出勤|帰社|"
      "再開|返信|ご返信|確認|ご連絡|連絡)|^(?:に|には)(?:出社|戻|もど|復帰|帰社|出勤)");
  static const Regex until = folded("^(?:\\d{1,2}:\\d{2})?(?:まで|迄)");
  static const Regex range_to = folded("^(?:~|〜|ー|-|から|より)(?:(?:(\\d{4})[年/.-])?(\\d{1,2})[月/.-])?(\\d{1,2})日?(?:\\([^)]{0,6}\\))?");
  for (const auto& m : date_re.find_all(f)) {
    const auto day = infer(to_int(m, 1), to_int(m, 2), to_int(m, 3), mail_day);
    if (!day) continue;
    const std::string_view after = std::string_view(f).substr(m.end());
    // With a mail of 2025-12-20, 12月21日より出社 gives 2025-12-21.
    if (back.search(after)) return ymd_text(*day);
    // 12月20日まで gives 2025-12-21, the first day back.
    if (until.search(after)) return ymd_text(*day + std::chrono::days(1));
    // A range end without a month that is smaller than the start day rolls into the next month.
    // For example 12/28~3日 ends on January 3 of the next year, so the result is January 4.
    if (auto r = range_to.search(after)) {
      const std::chrono::year_month_day first(*day);
      int month = r->has(2) ? to_int(*r, 2) : static_cast<int>(static_cast<unsigned>(first.month()));
      int year = r->has(1) ? to_int(*r, 1) : static_cast<int>(first.year());
      const int dd = to_int(*r, 3);
      if (!r->has(2) && dd < static_cast<int>(static_cast<unsigned>(first.day()))) {
        if (++month > 12) {
          month = 1;
          ++year;
        }
      }
      // An end month below the start month means a new year: 12月28日~1月5日 ends on 2026-01-05 and
      // gives 2026-01-06.
      if (!r->has(1) && r->has(2) && month < static_cast<int>(static_cast<unsigned>(first.month()))) ++year;
      if (auto to = make_date(year, month, dd)) return ymd_text(*to + std::chrono::days(1));
    }
  }
  // English: back on December 21, returning 21 December 2026, until 2026-12-20.
  const std::string e = fold_spaced(text_in);
  // Groups 2-4 read 21 December 2026, 5-7 December 21, 2026, 8-10 2026-12-21, and 11-13
  // 12/21[/2026] as month then day. The first date that infer accepts is returned.
  static const Regex en(
      "\\b(back|return(?:ing|s)?|in the office|available|until|till|through)\\b(?:\\s+(?:in the office|to the office|on|by|from))?"
      "\\s+(?:(?:mon|tue|wed|thu|fri|sat|sun)[a-z]*,?\\s+)?(?:(?:the\\s+)?(\\d{1,2})(?:st|nd|rd|th)?(?:\\s+of)?\\s+([a-z]{3,9})\\.?"
      "(?:,?\\s+(\\d{4}))?|([a-z]{3,9})\\.?\\s+(\\d{1,2})(?:st|nd|rd|th)?(?:,?\\s+(\\d{4}))?|(\\d{4})-(\\d{1,2})-(\\d{1,2})|(\\d{1,2})/(\\d{1,2})(?:/(\\d{4}))?)");
  for (const auto& m : en.find_all(e)) {
    int y = 0, mo = 0, d = 0;
    if (m.has(2)) {
      d = to_int(m, 2), mo = month_of(m.str(3)), y = to_int(m, 4);
    } else if (m.has(5)) {
      mo = month_of(m.str(5)), d = to_int(m, 6), y = to_int(m, 7);
    } else if (m.has(8)) {
      y = to_int(m, 8), mo = to_int(m, 9), d = to_int(m, 10);
    } else {
      mo = to_int(m, 11), d = to_int(m, 12), y = to_int(m, 13);
    }
    const auto day = infer(y, mo, d, mail_day);
    if (!day) continue;
    const std::string word = m.str(1);
    // Until, till and through name the last day away, so the day after is returned; every other
    // keyword names the day back itself.
    const bool is_until = word == "until" || word == "till" || word == "through";
    return ymd_text(is_until ? *day + std::chrono::days(1) : *day);
  }
  return std::nullopt;
}

}  // namespace voramo::inbox
