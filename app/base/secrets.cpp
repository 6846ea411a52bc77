/*
 * Masks secrets in text and in JSON trees. Secret environment values are reread on each text
 * redaction, while values passed to remember accumulate in a locked process-wide set. Two patterns
 * then catch OpenAI-style keys and keyword=value runs that neither list holds. The JSON form masks
 * whole values under secret-named keys and sends every other string through the text form.
 */
#include "app/base/secrets.h"

#include <cstdlib>
#include <set>

#include "platform/guarded.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace voramo::secrets {

namespace {

const char* SECRET_ENV_KEYS[] = {"SEARCH_API_KEY", "NTA_APP_ID", "OPENAI_API_KEY", "GBIZINFO_API_TOKEN",
                                 "SMTP_PASSWORD", "IMAP_PASSWORD", "DATABASE_PASSWORD"};
const char* SECRET_FIELD_NAMES[] = {"api_key",        "app_password",    "smtp_password", "smtp_pass",
                                    "gbizinfo_token", "token",           "secret",        "gbizinfo_api_token",
                                    "openai_api_key", "password",        "authorization"};

// Secrets seen in the credential store; the environment's are read afresh on every call.
Guarded<std::set<std::string>>& known() {
  static auto* k = new Guarded<std::set<std::string>>();  // outlives every logging thread
  return *k;
}

const Regex& openai_key_re() {
  static const Regex re("sk-[A-Za-z0-9_\\-]{8,}", Regex::kAscii);
  return re;
}
const Regex& keyword_re() {
  static const Regex re("(password|token|api[_-]?key)\\s*[=:]\\s*\\S+", Regex::kIgnoreCase);
  return re;
}

bool is_secret_field(const std::string& key) {
  // The comparison ignores case but needs the whole name, so "API_KEY" and "Password" match while
  // "db_password" does not.
  const std::string k = text::lower(key);
  for (const char* name : SECRET_FIELD_NAMES)
    if (k == name) return true;
  return false;
}

}  // namespace

std::string redact(std::string_view input) {
  std::string s(input);
  for (const char* key : SECRET_ENV_KEYS) {
    const char* raw = std::getenv(key);
    const std::string v = raw ? raw : "";
    // Values shorter than six characters are never replaced; an unset variable reads as empty and
    // is skipped by the same test.
    if (text::utf8_length(v) >= 6) s = text::replace_all(s, v, MASK);
  }
  known().with_lock([&](const std::set<std::string>& values) {
    for (const auto& v : values) s = text::replace_all(s, v, MASK);
  });
  s = openai_key_re().replace(s, MASK);
  // Keeps the matched keyword but masks what follows it, so "Token: abc123" becomes "Token=***".
  s = keyword_re().replace(s, [](const Regex::Match& m) { return m.str(1) + "=" + MASK; });
  return s;
}

Json redact(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) {
      // The key stays but its value becomes "***" when truthy and "" otherwise; nested objects
      // under such a key are not descended into.
      if (is_secret_field(k)) out[k] = json::is_truthy(v) ? Json(MASK) : Json("");
      else out[k] = redact(v);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(redact(v));
    return out;
  }
  if (value.is_string()) return Json(redact(std::string_view(value.get_ref<const std::string&>())));
  return value;
}

void remember(std::string_view value) {
  if (text::utf8_length(value) < 6) return;  // too short to mask without garbling ordinary text
  known().with_lock([&](std::set<std::string>& values) { values.emplace(value); });
}

}  // namespace voramo::secrets
