/*
 * Asks the chat-completions API to class a reply into one of the classes the system prompt names,
 * with one try and a capped timeout, and turns the answer into an Opinion. Each failure along the
 * way ends as nullopt: no key, a malformed answer, an unknown or bounce class, or an exception.
 * Callers then keep the rules' result.
 */
#include "app/inbox/second_opinion.h"

#include <algorithm>

#include "app/base/config.h"
#include "app/base/logging.h"
#include "app/messages/chat_completions.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

constexpr const char* SYSTEM_PROMPT =
    "あなたは日本の法人向け営業メールに届いた返信を分類する担当者です。返信本文を読み、次の JSON だけを返してください: "
    "{\"class\": \"interested\" | \"not_interested\" | \"opt_out\" | \"out_of_office\" | \"other\", \"sure\": true | false}。"
    "interested: 資料・見積・打ち合わせ・詳しい説明を求めている、または前向きに検討している。"
    "not_interested: 今回は見送る、必要ない、他社を利用しているなど提案を断っている（今後のメールを拒んではいない）。"
    "opt_out: 今後メールを送らないでほしい、配信を停止してほしい、リストから削除してほしいなど、受信そのものを拒んでいる。"
    "out_of_office: 不在・休暇・出張の知らせ。other: 上のどれにも当たらない（担当者の変更の連絡、質問など）。"
    "判断に迷うときは sure を false にしてください。";

// Bounded so that one check never waits long on the service: one try, a short wait.
constexpr long TIMEOUT_MS = 20'000;

}  // namespace

bool second_opinion_available() { return !config::get_settings()->openai_api_key().empty(); }

std::optional<Opinion> second_opinion(const std::string& subject, const std::string& fresh) {
  chat::ClientOptions options = chat::options_from_settings();
  if (options.api_key.empty()) return std::nullopt;
  // The smaller of the configured timeout and 20 s is used, and retries are switched off.
  options.timeout_ms = std::min(options.timeout_ms, TIMEOUT_MS);
  options.max_retries = 0;
  Json request = Json::object();
  request["model"] = config::get_settings()->openai_model;
  request["messages"] = Json::array({
      Json{{"role", "system"}, {"content", SYSTEM_PROMPT}},
      Json{{"role", "user"}, {"content", "件名: " + text::utf8_prefix(subject, 200) + "\n本文:\n" + text::utf8_prefix(fresh, 2000)}},
  });
  // A JSON-object response at temperature 0 asks for a parseable answer that stays the same for
  // the same input.
  request["response_format"] = Json{{"type", "json_object"}};
  request["temperature"] = 0;
  try {
    const Json answer = chat::create_chat_completion(options, request);
    if (!answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty()) return std::nullopt;
    const Json& first = answer["choices"][0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) return std::nullopt;
    const Json data = json::loads(json::get_string(first["message"], "content"), Json());
    if (!data.is_object()) return std::nullopt;
    const auto cls = replies::from_code(json::get_string(data, "class"));
    // Bounce is refused even when the model names it.
    if (!cls || *cls == replies::ReplyClass::Bounce) return std::nullopt;
    Opinion o;
    o.reply_class = *cls;
    // Only an explicit JSON false makes the opinion unsure; a missing key, or the string "false",
    // leaves it sure.
    o.sure = !(data.contains("sure") && data["sure"] == Json(false));
    return o;
  } catch (const std::exception& e) {
    logging::get_logger("inbox").warning("返信の分類をチャットAPIに確認できませんでした: %s", error_kind(e));
    return std::nullopt;
  }
}

}  // namespace voramo::inbox
