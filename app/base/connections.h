// Connection settings typed into section 10: SMTP, IMAP, gBizINFO and the chat API. Plain values
// go where the program reads them (the .env file and the process environment); secrets go to the
// credential store only. Nothing here ever hands a secret's value back.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/base/validation.h"
#include "platform/json.h"

namespace voramo::connections {

enum class Kind { Text, Port, Flag, Email, Url, Secret, Database };

struct ConnectionField {
  const char* key;         // environment key
  const char* group;       // "smtp", "imap", "gbizinfo", "chat", "team"
  const char* label;       // Japanese
  Kind kind;
  const char* credential;  // credential-store entry of a secret, else nullptr
};

extern const std::vector<ConnectionField> FIELDS;

// Where the user sets an environment key on the screen: "接続設定の「メール受信（IMAP） › IMAP
// サーバ」"; the key itself for one the screen does not have.
std::string screen_name(std::string_view key);
// The screen names of several keys joined by "、".
std::string screen_names(const std::vector<std::string>& keys);

// {"groups": [{"key", "title", "fields": [{"key", "label", "kind", "secret", "set", "value"?,
// "overridden"?}]}], "credential_store": {"available", "message"}, "env_file"}. A secret shows
// only whether it is set.
Json status();

// One fault per unusable member of `values` (key -> text, or null/empty to clear).
validation::Faults check(const Json& values);

struct SaveOutcome {
  std::vector<std::string> saved;     // keys written
  std::vector<std::string> warnings;  // Japanese
};
// Writes checked values; throws InvalidArgument (Japanese, naming the .env path) when a secret
// is given and no credential store can take it, before anything is written.
SaveOutcome save(const Json& values);

}  // namespace voramo::connections
