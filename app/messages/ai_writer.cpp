// The AI-written message: one chat-completions request, its answer sanitized and shortened by
// the same rules as a template message.
#include "app/messages/chat_completions.h"
#include "app/base/connections.h"
#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/messages/generator.h"
#include "app/messages/disclosure.h"
#include "platform/text.h"

namespace voramo::generator {

namespace {

// This system message goes with every request. It fixes the JSON answer shape that the parsing
// below expects: a subjects list and a body string.
const char* const SYSTEM_PROMPT =
    "あなたは日本のBtoB法人営業の文章作成を支援するアシスタントです。\n"
    "必ず次の規則を守ってください。\n"
    "1. 「確認済みの公開情報」として与えられた事実のみを使う。それ以外の事実を推測して断定しない。\n"
    "2. 根拠のない称賛、過度な煽り、虚偽の実績、なりすまし、誤認させる表現を使わない。\n"
    "3. 大げさな表現、連続する感嘆符、不自然な記号、迷惑メール判定されやすい表現を使わない。\n"
    "4. 相手企業について不明な点は書かない（「貴社の急成長」等の未確認の断定は禁止）。\n"
    "5. 出力は必ず指定のJSON形式のみ。前後に説明文を付けない。\n"
    "出力JSON: {\"subjects\": [\"要件が分かる件名\", \"企業に合わせた件名\", \"簡潔な件名\"], \"body\": \"本文\"}\n"
    "本文の構成: 自然で短い挨拶 → 連絡した理由 → 相手企業との関連性 → 想定される課題 →\n"
    "提供できる価値 → 具体的だが押しつけないCTA → 送信者情報 → 配信停止方法。\n"
    "一文を長くしすぎず、最初の3行で連絡理由と価値が伝わるようにしてください。";

// A failure of the answer itself (the service answered, but not usably).
class AnswerError : public Error {
 public:
  // kind is kept as a bare pointer, so it must be a string literal or otherwise outlive the
  // exception.
  AnswerError(const char* kind, const std::string& message) : Error(message), kind_(kind) {}
  const char* kind() const noexcept override { return kind_; }

 private:
  const char* kind_;
};

// Profile values go under Japanese keys for the model's user message. The signature comes from
// _signature_block rather than a raw field, and the sender email is not included.
Json sender_info(const SenderProfile& p) {
  Json s = Json::object();
  s["送信者名"] = p.sender_name;
  s["会社名"] = p.company_name;
  s["部署名"] = p.department;
  s["役職"] = p.title;
  s["電話番号"] = p.phone;
  s["自社URL"] = p.company_url;
  s["サービス名"] = p.service_name;
  s["サービス概要"] = p.service_summary;
  s["主な強み"] = p.strengths;
  s["導入メリット"] = p.benefits;
  s["導入実績"] = p.track_record;
  s["想定顧客"] = p.target_customers;
  s["解決できる課題"] = p.problems_solved;
  s["CTA"] = p.cta;
  s["署名"] = _signature_block(p);
  return s;
}

// Scalars read as text; lists, objects and null count as absent.
std::string scalar_text(const Json& v) {
  // Numbers are rendered by json::dumps, so 3 becomes "3".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return json::dumps(v);
  return "";
}

}  // namespace

// Builds one chat request from the company facts, the profile and the length bounds, and parses
// the JSON answer into subjects and body. It then sanitizes and shortens the body as templates
// are, and completes the sender disclosure last.
GeneratedMessage generate_openai(const models::Company& c, const SenderProfile& p, const std::string& channel,
                                 std::optional<long long> max_chars) {
  chat::ClientOptions options = chat::options_from_settings();
  // A missing key is raised as InvalidArgument before any network call.
  if (options.api_key.empty()) throw InvalidArgument(connections::screen_name("OPENAI_API_KEY") + "が未設定です");

  const Json facts = _company_facts(c);
  LengthBounds bounds = length_bounds(p.length);
  // A max_chars of 0 is treated as unset. The lower bound is then pulled down to leave room: with
  // upper 300 and lower 400 it becomes min(400, max(100, 200)) = 200; with upper 150 it becomes
  // 100.
  if (max_chars && *max_chars != 0) bounds.upper = *max_chars;
  bounds.lower = std::min(bounds.lower, std::max<long long>(100, bounds.upper - 100));

  Json conditions = Json::object();
  conditions["トーン"] = p.tone + "（" + tone_guidance(p.tone) + "）";
  conditions["文字数"] = std::to_string(bounds.lower) + "～" + std::to_string(bounds.upper) + "文字";
  conditions["パーソナライズ強度"] = p.personalization;
  conditions["禁止表現"] = p.banned_expressions;
  conditions["必須表現"] = p.required_expressions;
  conditions["配信停止の案内文"] = _unsubscribe_block(p);
  conditions["送信チャネル"] = channel == "email" ? "メール" : "問い合わせフォーム（件名欄・署名欄が無い場合がある）";
  // The addressee is added only when the contact name is non-blank; it is trimmed and followed by
  // the honorific.
  if (c.contact_name && !text::trim(*c.contact_name).empty()) conditions["宛名"] = text::trim(*c.contact_name) + "様";
  // Facts from the user's own list were seen by nobody here: the letter must not say so.
  if (c.source == std::string("csv_import"))
    conditions["出典が利用者のCSVの事実"] = "公開情報として扱わず、「拝見しました」などの見た・調べた表現を使わない";

  Json user = Json::object();
  user["確認済みの公開情報"] = facts;
  user["送信者情報"] = sender_info(p);
  user["文章条件"] = conditions;

  Json request = Json::object();
  request["model"] = config::get_settings()->openai_model;
  request["messages"] = Json::array({
      Json{{"role", "system"}, {"content", SYSTEM_PROMPT}},
      Json{{"role", "user"}, {"content", json::dumps_spaced(user)}},
  });
  request["response_format"] = Json{{"type", "json_object"}};
  request["temperature"] = 0.6;

  // ChatError from the client, such as a timeout or an HTTP error, propagates out of this function
  // unchanged.
  const Json answer = chat::create_chat_completion(options, request);

  const Json* choices = answer.contains("choices") ? &answer["choices"] : nullptr;
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    throw AnswerError("APIResponseValidationError", "OpenAI の応答に候補がありません");
  const Json& first = (*choices)[0];
  std::string content;
  if (first.contains("message") && first["message"].is_object()) content = json::get_string(first["message"], "content");
  // A missing or empty content becomes "{}". That parses to an object and then fails as EmptyBody
  // rather than as a JSON error.
  if (content.empty()) content = "{}";

  Json data;
  try {
    data = json::parse(content);
  } catch (const std::exception&) {
    throw AnswerError("JSONDecodeError", "OpenAI の応答が JSON ではありません");
  }
  if (!data.is_object()) throw AnswerError("InvalidAnswer", "OpenAI の応答が想定した形式ではありません");

  GeneratedMessage msg;
  // A missing subjects key gives null wrapped as one item, which scalar_text reads as empty and
  // skips. At most three non-blank subjects are kept, in the model's order.
  const Json subjects = data.contains("subjects") ? data["subjects"] : Json();
  // A lone text where a list was expected still counts as one subject.
  const Json listed = subjects.is_array() ? subjects : Json::array({subjects});
  for (const auto& s : listed) {
    std::string t = scalar_text(s);
    if (text::trim(t).empty()) continue;
    msg.subjects.push_back(std::move(t));
    if (msg.subjects.size() == 3) break;
  }
  std::string body = data.contains("body") ? scalar_text(data["body"]) : "";
  if (text::trim(body).empty()) throw AnswerError("EmptyBody", "OpenAI から本文を取得できませんでした");

  // Sanitizing runs before the length check, so the limit applies to the cleaned text. Its
  // warnings replace the list so far, and the shrink warning is added after them.
  auto [clean, warnings] = _sanitize(body, p);
  body = std::move(clean);
  msg.warnings = std::move(warnings);
  if (static_cast<long long>(text::utf8_length(body)) > bounds.upper) {
    body = _shrink(body, bounds.upper);
    msg.warnings.push_back("文字数上限(" + std::to_string(bounds.upper) + ")に合わせて調整しました");
  }
  while (msg.subjects.size() < 3) msg.subjects.push_back(p.service_name + "のご案内");
  // Missing subjects are padded with the service name beforehand, so the list always holds three
  // and front() exists.
  msg.subject = msg.subjects.front();
  msg.body = std::move(body);
  msg.generator = "openai";
  msg.evidence = facts;
  // Disclosure lines are appended after shortening, so the final body can be longer than
  // bounds.upper; complete_message recounts char_count when it appends.
  msg.char_count = static_cast<long long>(text::utf8_length(msg.body));
  // The model is asked for the sender lines but may leave some out; the law does not.
  disclosure::complete_message(msg, p, channel, true);
  return msg;
}

}  // namespace voramo::generator
