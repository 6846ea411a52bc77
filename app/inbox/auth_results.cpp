/*
 * Reads the Authentication-Results header of a test mail to report how the receiving server judged
 * SPF, DKIM and DMARC. parse_authentication_results splits a header value into its authserv-id and
 * method=result entries, and AuthenticationResults::of reduces several entries of one method to a
 * single verdict. read_back finds the mail by Message-ID over IMAP in the configured folder and
 * then the extra folders, and returns a ReadBack whose state and Japanese text describe what was
 * found; as_dict turns it into JSON for the screen.
 */
#include "app/inbox/auth_results.h"

#include "app/base/app_settings.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/inbox/autoresponder.h"
#include "app/inbox/inbox.h"
#include "platform/imap.h"
#include "platform/mail_parse.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

const logging::Logger& log() { return logging::get_logger("inbox"); }

// The three methods reported, in this order, both in the summary text and as JSON keys.
constexpr std::pair<const char*, const char*> METHODS[] = {{"spf", "SPF"}, {"dkim", "DKIM"}, {"dmarc", "DMARC"}};

// Enough of a mail for its header fields.
constexpr size_t HEADER_BYTES = 256 * 1024;

// The value without its comments, split at the semicolons that stand outside quotes.
std::vector<std::string> parts_of(std::string_view value) {
  // Starts with one part, so an empty value gives one empty part. Comments, nested ones included,
  // become one space, quoted text keeps its quotes and escapes, and tabs and line breaks become
  // spaces. "mx.jp; spf=pass (ok) smtp.mailfrom=a.jp" gives "mx.jp" and "spf=pass
  // smtp.mailfrom=a.jp".
  std::vector<std::string> parts(1);
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      parts.back().push_back(c);
      if (c == '\\' && i + 1 < value.size()) parts.back().push_back(value[++i]);
      else if (c == '"') quoted = false;
      continue;
    }
    if (depth > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      continue;
    }
    if (c == '(') {
      ++depth;
      parts.back().push_back(' ');
    } else if (c == '"') {
      quoted = true;
      parts.back().push_back(c);
    } else if (c == ';') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
    }
  }
  for (auto& p : parts) p = text::trim(p);
  return parts;
}

// Squeezes runs of spaces to one, turning "spf=pass   smtp.mailfrom=a.jp" into "spf=pass
// smtp.mailfrom=a.jp".
std::string collapse(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  return text::trim(out);
}

std::string found_text(const AuthenticationResults& r, const std::string& folder, const std::string& configured) {
  std::vector<std::string> parts;
  for (const auto& [method, name] : METHODS) {
    const std::string v = r.of(method);
    parts.push_back(std::string(name) + ": " + (v.empty() ? "結果なし" : result_label(v)));
  }
  std::string t = "受信サーバ「" + r.authserv_id + "」の判定: " + text::join(parts, "、");
  // A mail found outside the first folder in the list is pointed out as possibly judged as spam.
  if (folder != configured) t += "。テストメールは「" + folder + "」フォルダに届いています（迷惑メールと判定された可能性があります）";
  bool all_pass = true;
  // Every one of the three methods must read exactly "pass"; a missing method counts as not
  // passed.
  for (const auto& [method, name] : METHODS) all_pass = all_pass && r.of(method) == "pass";
  t += all_pass ? "。送信ドメインの認証はすべて合格です" : "。合格していない項目は、送信ドメインの設定（SPF・DKIM・DMARC）をドメイン管理者に確認してもらってください";
  return t;
}

}  // namespace

// Any pass among several entries of the method wins; otherwise the first result seen is returned,
// and an absent method gives "". dkim=fail followed by dkim=pass gives "pass".
std::string AuthenticationResults::of(std::string_view method) const {
  std::string first;
  for (const auto& r : results) {
    if (r.method != method) continue;
    if (r.result == "pass") return "pass";
    if (first.empty()) first = r.result;
  }
  return first;
}

std::optional<AuthenticationResults> parse_authentication_results(std::string_view value) {
  const auto parts = parts_of(value);
  if (parts.empty() || parts.front().empty()) return std::nullopt;
  AuthenticationResults out;
  // "mx.example.jp" or "mx.example.jp 1" (with a version).
  const auto id_words = text::split(collapse(parts.front()), " ");
  out.authserv_id = id_words.empty() ? "" : id_words.front();
  // A first part with '=' is a method entry, not an authserv-id, so the value is rejected.
  if (out.authserv_id.empty() || out.authserv_id.find('=') != std::string::npos) return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string p = collapse(parts[i]);
    // A "none" entry means the server recorded no results and is skipped.
    if (p.empty() || text::lower_ascii(p) == "none") continue;
    const size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    std::string method = text::lower_ascii(text::trim(p.substr(0, eq)));
    if (const size_t slash = method.find('/'); slash != std::string::npos) method.resize(slash);  // "dkim/1"
    const std::string rest = text::trim(p.substr(eq + 1));
    const size_t space = rest.find(' ');
    AuthResult r;
    r.method = method;
    // The result is the word after '=', the detail everything after it: "spf=pass
    // smtp.mailfrom=a.jp" gives method spf, result pass, detail "smtp.mailfrom=a.jp".
    r.result = text::lower_ascii(rest.substr(0, space));
    r.detail = space == std::string::npos ? "" : text::trim(rest.substr(space + 1));
    if (!r.method.empty() && !r.result.empty()) out.results.push_back(std::move(r));
  }
  return out;
}

std::string result_label(std::string_view result) {
  if (result == "pass") return "合格";
  if (result == "fail" || result == "hardfail") return "不合格";
  if (result == "softfail") return "不合格（softfail）";
  if (result == "neutral") return "中立（判定なし）";
  if (result == "none") return "なし（記録なし）";
  if (result == "temperror") return "一時エラー";
  if (result == "permerror") return "設定エラー";
  if (result == "policy") return "ポリシーにより不合格";
  // Unknown results are shown as written.
  return std::string(result);
}

const char* to_code(ReadBackState s) {
  switch (s) {
    case ReadBackState::Found: return "found";
    case ReadBackState::NoField: return "no_field";
    case ReadBackState::NotArrived: return "not_arrived";
    case ReadBackState::NotConfigured: return "not_configured";
    case ReadBackState::Failed: return "failed";
  }
  // Reached only for a value outside the listed enumerators.
  return "failed";
}

Json ReadBack::as_dict() const {
  Json d = Json::object();
  d["state"] = to_code(state);
  d["text"] = text;
  // Empty strings become JSON null, and each method's single value comes from of().
  d["folder"] = folder.empty() ? Json(nullptr) : Json(folder);
  d["authserv_id"] = results.authserv_id.empty() ? Json(nullptr) : Json(results.authserv_id);
  for (const auto& [method, name] : METHODS) {
    const std::string v = results.of(method);
    d[method] = v.empty() ? Json(nullptr) : Json(v);
  }
  Json list = Json::array();
  for (const auto& r : results.results) {
    Json j = Json::object();
    j["method"] = r.method;
    j["result"] = r.result;
    j["label"] = result_label(r.result);
    j["detail"] = r.detail;
    list.push_back(std::move(j));
  }
  d["results"] = std::move(list);
  return d;
}

// The id is placed inside a quoted IMAP SEARCH string, so it must be 3 to 250 bytes in angle
// brackets with no space, control, non-ASCII, quote, backslash or further bracket inside that
// could end the string early.
bool searchable_message_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 250 || id.front() != '<' || id.back() != '>') return false;
  for (size_t i = 1; i + 1 < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>') return false;
  }
  return true;
}

ReadBack read_back(const std::string& message_id) {
  if (!searchable_message_id(message_id)) throw InvalidArgument("Message-ID は <...> の形で指定してください");
  ReadBack out;
  const auto mailbox = autoresponder::load_mailbox_config();
  if (!mailbox.configured()) {
    out.state = ReadBackState::NotConfigured;
    out.text = "受信メール（IMAP）が未設定のため、受信側の認証結果（SPF・DKIM・DMARC）は確認できません。"
               "DKIM は DNS だけでは確かめられないため、受信メールを設定してテストメールを読み取ることをおすすめします";
    return out;
  }
  Json doc;
  {
    auto s = models::session_scope();
    doc = app_settings::load(s).document;
  }
  // The configured folder, or INBOX, comes first; extra folders are only deduplicated against that
  // one.
  std::vector<std::string> folders = {mailbox.folder.empty() ? std::string("INBOX") : mailbox.folder};
  for (const auto& f : check_options(doc).extra_folders)
    if (f != folders.front()) folders.push_back(f);

  try {
    imap::Session session(mailbox.imap_options());
    for (const auto& folder : folders) {
      // A folder that cannot be opened is skipped rather than failing the lookup.
      if (!session.examine(folder)) continue;
      const auto uids = session.uid_search("HEADER Message-ID \"" + message_id + "\"");
      if (uids.empty()) continue;
      // Only the last UID returned is fetched, limited to HEADER_BYTES, which is enough for the
      // header fields.
      const auto fetched = session.fetch_peek_many({uids.back()}, HEADER_BYTES);
      if (fetched.empty()) continue;
      const auto mail = mail::parse(fetched.front().second);
      out.folder = folder;
      // The topmost field is the one the receiving server added last.
      const std::string field = mail.raw_header("Authentication-Results");
      const auto parsed = field.empty() ? std::nullopt : parse_authentication_results(field);
      // An absent or unparsable field both end as NoField.
      if (!parsed) {
        out.state = ReadBackState::NoField;
        out.text = "テストメールは届いていますが、受信サーバが認証結果（Authentication-Results）を付けていないため、"
                   "SPF・DKIM・DMARC の判定はここでは確認できません。Gmail などの大手のアドレス宛てにテストすると確認できます";
      } else {
        out.state = ReadBackState::Found;
        out.results = *parsed;
        out.text = found_text(*parsed, folder, folders.front());
      }
      // The first folder holding the mail decides the answer, even when its field is missing.
      session.logout();
      return out;
    }
    session.logout();
  } catch (const imap::Error& e) {
    log().warning("テストメールの読み取りに失敗: %s", e.kind());
    out.state = ReadBackState::Failed;
    out.text = "受信メールに接続できなかったため、認証結果を確認できませんでした（" + e.kind() + "）";
    return out;
  }
  // Reached when no folder in the list held the mail.
  out.state = ReadBackState::NotArrived;
  out.text = "テストメールがまだ受信メール（" + text::join(folders, "・") +
             "）に見つかりません。届くまで数十秒かかることがあります。テストメールの宛先が受信メールの設定と別のアドレスの場合は確認できません";
  return out;
}

}  // namespace voramo::inbox
