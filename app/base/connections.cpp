/*
 * Describes every key the connection settings screen can set and carries values from that screen
 * into the credential store, the .env file and the running process. FIELDS gives each key its
 * group, Japanese label, kind and, for secrets, a credential name; status() renders them by
 * GROUPS, check() turns a submitted values object into located faults, and save() writes them.
 * save() expects values in the shapes check() accepts, so check runs first. Secrets go only to the
 * credential store, plain keys to .env and the environment, and the cached Settings are refreshed
 * at the end.
 */
#include "app/base/connections.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "platform/dotenv.h"
#include "platform/pg.h"
#include "platform/text.h"
#include "app/base/mail_address.h"

namespace voramo::connections {

// Order matters: status() lists fields in this order within each group and find() returns the
// first match. Only Secret rows carry a credential name; the others have nullptr.
const std::vector<ConnectionField> FIELDS = {
    {"SMTP_HOST", "smtp", "SMTP サーバ", Kind::Text, nullptr},
    {"SMTP_PORT", "smtp", "ポート番号", Kind::Port, nullptr},
    {"SMTP_USERNAME", "smtp", "ユーザー名", Kind::Text, nullptr},
    {"SMTP_PASSWORD", "smtp", "パスワード", Kind::Secret, "smtp_password"},
    {"SMTP_USE_TLS", "smtp", "STARTTLS で暗号化する", Kind::Flag, nullptr},
    {"SMTP_USE_SSL", "smtp", "最初から SSL/TLS で接続する", Kind::Flag, nullptr},
    {"SMTP_NO_AUTH", "smtp", "認証なし（ログインせずに送る社内リレーなど。ユーザー名とパスワードは使いません）", Kind::Flag, nullptr},
    {"SENDER_NAME", "smtp", "送信者名", Kind::Text, nullptr},
    {"SENDER_EMAIL", "smtp", "送信元メールアドレス", Kind::Email, nullptr},
    {"REPLY_TO", "smtp", "返信先メールアドレス", Kind::Email, nullptr},
    {"IMAP_HOST", "imap", "IMAP サーバ", Kind::Text, nullptr},
    {"IMAP_PORT", "imap", "ポート番号", Kind::Port, nullptr},
    {"IMAP_USERNAME", "imap", "ユーザー名", Kind::Text, nullptr},
    {"IMAP_PASSWORD", "imap", "パスワード", Kind::Secret, "imap_password"},
    {"IMAP_USE_SSL", "imap", "SSL/TLS で接続する", Kind::Flag, nullptr},
    {"IMAP_FOLDER", "imap", "受信フォルダ", Kind::Text, nullptr},
    {"GBIZINFO_API_TOKEN", "gbizinfo", "API トークン", Kind::Secret, "gbizinfo_token"},
    {"OPENAI_API_KEY", "chat", "API キー", Kind::Secret, "openai_api_key"},
    {"OPENAI_MODEL", "chat", "モデル名", Kind::Text, nullptr},
    {"OPENAI_BASE_URL", "chat", "接続先 URL（空欄なら OpenAI）", Kind::Url, nullptr},
    {"DATABASE_URL", "team", "アドレス（postgresql://…）", Kind::Database, nullptr},
    {"DATABASE_PASSWORD", "team", "パスワード", Kind::Secret, "database_password"},
};

namespace {

struct Group {
  const char* key;
  const char* title;
};
// Groups in display order; every group key used in FIELDS appears here.
constexpr Group GROUPS[] = {
    {"smtp", "メール送信（SMTP）"},
    {"imap", "メール受信（IMAP）"},
    {"gbizinfo", "gBizINFO（企業データ）"},
    {"chat", "AI 文章作成（チャット API）"},
    {"team", "チームで共有するデータベース（PostgreSQL。使わないときは空欄）"},
};

// Database has no case of its own, so it reports as "text" like Text.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Port: return "port";
    case Kind::Flag: return "flag";
    case Kind::Email: return "email";
    case Kind::Url: return "url";
    case Kind::Secret: return "secret";
    default: return "text";
  }
}

// Linear scan over FIELDS; an unknown key gives nullptr.
const ConnectionField* find(std::string_view key) {
  for (const auto& f : FIELDS)
    if (key == f.key) return &f;
  return nullptr;
}

// The .env path as it is shown in messages to the user.
std::string env_file_text() {
  const std::string path = config::dirs().env_file.string();
  return path;
}

std::string no_store_message() {
  return "この環境では OS の資格情報ストア（キーリング）を使えないため、パスワードやトークンは画面から保存できません。"
         ".env ファイル（" + env_file_text() + "）に「キー=値」の形で書き、Voramo を再起動してください。";
}

// The value as it will be written: flags as true/false, the rest trimmed; nullopt clears.
std::optional<std::string> normalised(const ConnectionField& f, const Json& v) {
  // Null clears the key. Flags: a boolean maps directly; text is trimmed and lowercased, empty
  // clears, and true/on/yes/1 give "true" while anything else, such as "off", gives "false".
  if (v.is_null()) return std::nullopt;
  if (f.kind == Kind::Flag) {
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    const std::string t = text::lower(text::trim(v.get<std::string>()));
    if (t.empty()) return std::nullopt;
    return (t == "true" || t == "on" || t == "yes" || t == "1") ? "true" : "false";
  }
  // An integer such as port 2525 becomes "2525".
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  // Secrets keep their spaces exactly; other text is trimmed, and empty text clears.
  std::string t = f.kind == Kind::Secret ? v.get<std::string>() : text::trim(v.get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// For example SMTP_PORT gives 接続設定の「メール送信（SMTP） › ポート番号」; an unknown key comes back unchanged, and
// a group missing from GROUPS leaves out its title.
std::string screen_name(std::string_view key) {
  const ConnectionField* f = find(key);
  if (!f) return std::string(key);
  for (const auto& g : GROUPS)
    if (std::string_view(g.key) == f->group) return std::string("接続設定の「") + g.title + " › " + f->label + "」";
  return std::string("接続設定の「") + f->label + "」";
}

// Joined with the Japanese enumeration comma, in the order given.
std::string screen_names(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(screen_name(k));
  return text::join(out, "、");
}

Json status() {
  Json groups = Json::array();
  for (const auto& g : GROUPS) {
    Json fields = Json::array();
    for (const auto& f : FIELDS) {
      if (std::string_view(f.group) != g.key) continue;
      Json x = Json::object();
      x["key"] = f.key;
      x["label"] = f.label;
      x["kind"] = kind_name(f.kind);
      x["secret"] = f.kind == Kind::Secret;
      const std::string in_env = config::env(f.key);
      // A secret's value never leaves here, only whether the environment or the credential store
      // holds one.
      if (f.kind == Kind::Secret) {
        x["set"] = !in_env.empty() || !config::credential_get(f.credential).empty();
        // Whether the environment or .env holds it: then a value saved here is not the one used.
        x["overridden"] = !in_env.empty();
      } else {
        x["set"] = !in_env.empty();
        // An address written with its password in .env shows without it.
        x["value"] = f.kind == Kind::Database ? pg::redacted(in_env) : in_env;
      }
      fields.push_back(std::move(x));
    }
    Json group = Json::object();
    group["key"] = g.key;
    group["title"] = g.title;
    group["fields"] = std::move(fields);
    groups.push_back(std::move(group));
  }
  const bool store = config::credential_store_available();
  Json cs = Json::object();
  cs["available"] = store;
  cs["message"] = store ? "パスワードやトークンは OS の資格情報ストア（キーリング）に保存されます。" : no_store_message();
  Json out = Json::object();
  out["groups"] = std::move(groups);
  out["credential_store"] = std::move(cs);
  out["env_file"] = env_file_text();
  return out;
}

// A non-object fails at once with a single fault; otherwise every key is checked and all faults
// are collected rather than stopping at the first.
validation::Faults check(const Json& values) {
  validation::Faults f;
  if (!values.is_object()) {
    f.add(Json::array({"body", "values"}), "values は「キー: 値」のオブジェクトで指定してください", "dict_type");
    return f;
  }
  for (const auto& [key, v] : values.items()) {
    const auto loc = Json::array({"body", "values", key});
    const ConnectionField* field = find(key);
    if (!field) {
      f.add(loc, "この画面で設定できない項目です", "extra_forbidden");
      continue;
    }
    const std::string label = field->label;
    // Null, boolean flags and integer ports need no text checks; of these only an integer port is
    // range-checked, so 0 or 70000 fails.
    if (v.is_null() || (field->kind == Kind::Flag && v.is_boolean()) || (field->kind == Kind::Port && v.is_number_integer())) {
      if (field->kind == Kind::Port && v.is_number_integer() && (v.get<long long>() < 1 || v.get<long long>() > 65535))
        f.add(loc, label + "は 1〜65535 の整数で入力してください", "value_error");
      continue;
    }
    if (!v.is_string()) {
      f.add(loc, label + "は文字列で指定してください", "string_type");
      continue;
    }
    const std::string t = text::trim(v.get<std::string>());
    // Text that is empty after trimming is accepted as a clearing value.
    if (t.empty()) continue;
    // Line breaks are refused so each value stays a single key=value line; length is measured with
    // utf8_length, not in bytes.
    if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos || text::utf8_length(t) > 500) {
      f.add(loc, label + "は 1 行・500 文字以内で入力してください", "value_error");
      continue;
    }
    long long n = 0;
    switch (field->kind) {
      case Kind::Port:
        if (!text::parse_int(t, n) || n < 1 || n > 65535) f.add(loc, label + "は 1〜65535 の整数で入力してください", "value_error");
        break;
      case Kind::Email:
        if (!mail_address::regex().full_match(t)) f.add(loc, label + "の形ではありません（例: you@example.co.jp）", "value_error");
        break;
      case Kind::Url:
        if (t.rfind("https://", 0) != 0 && t.rfind("http://", 0) != 0)
          f.add(loc, label + "は http:// または https:// で始めてください", "value_error");
        break;
      case Kind::Database:
        if (!pg::is_url(t) && t.rfind("sqlite:///", 0) != 0)
          f.add(loc, "postgresql:// で始めてください", "value_error");
        else if (pg::redacted(t) != t)
          f.add(loc, "パスワードはアドレスに含めず「パスワード」欄へ", "value_error");
        break;
      default:
        break;
    }
  }
  return f;
}

// Three passes over the values: an early refusal, then secrets, then plain keys.
SaveOutcome save(const Json& values) {
  SaveOutcome out;
  const bool store = config::credential_store_available();
  // Refuses before any write when a non-empty secret arrives and no store exists, so nothing is
  // half saved.
  for (const auto& [key, v] : values.items()) {
    const ConnectionField* field = find(key);
    if (field && field->kind == Kind::Secret && normalised(*field, v) && !store) throw InvalidArgument(no_store_message());
  }

  // Secrets first: a store that refuses one leaves the plain settings unchanged too.
  for (const auto& [key, v] : values.items()) {
    const ConnectionField* field = find(key);
    if (!field || field->kind != Kind::Secret) continue;
    const auto value = normalised(*field, v);
    // With a store, a cleared secret is written as empty text.
    if (!value && !store) continue;  // nothing to clear where nothing could be stored
    if (!config::credential_set(field->credential, value.value_or("")))
      throw InvalidArgument(std::string("資格情報ストアに保存できませんでした（") + field->label + "）。キーリングがロックされていないか確認してください。");
    out.saved.push_back(key);
    // A non-empty environment value shadows the stored secret, so the user is told to remove it
    // from .env.
    if (!config::env(key).empty())
      out.warnings.push_back(std::string(field->label) + ": 環境変数または .env ファイルの " + key +
                             " が設定されているため、そちらが使われます。.env ファイル（" + env_file_text() + "）から削除してください。");
  }

  const auto path = config::dirs().env_file;
  std::string text;
  {
    // A missing .env reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> plain;
  for (const auto& [key, v] : values.items()) {
    const ConnectionField* field = find(key);
    if (!field || field->kind == Kind::Secret) continue;
    const auto value = normalised(*field, v);
    text = dotenv::with_value(text, key, value);
    plain.emplace_back(key, value);
    if (field->kind == Kind::Database)
      out.warnings.push_back("共有データベースの設定は、Voramo を再起動すると使われます。");
  }
  // The file is rewritten only when a plain key came in; a save of secrets alone leaves .env
  // untouched.
  if (!plain.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    // A write failure throws after the secrets were already stored; environment variables are
    // changed only once the write succeeded.
    if (!(o << text) || !o.flush())
      throw InvalidArgument(".env ファイル（" + path.string() + "）に書き込めませんでした。フォルダの権限を確認してください。");
    // The running program reads the environment: it takes the new values without a restart.
    for (const auto& [key, value] : plain) {
      // Overwrites any existing value; a cleared key is removed from the process environment.
      if (value) ::setenv(key.c_str(), value->c_str(), 1);
      else ::unsetenv(key.c_str());
      out.saved.push_back(key);
    }
  }
  // Runs on every save, even one that changed only secrets, so the cached Settings match the
  // environment just written.
  config::refresh_settings();
  return out;
}

}  // namespace voramo::connections
