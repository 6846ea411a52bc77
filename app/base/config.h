// Where the program keeps its files, what the environment and .env say, and the secrets.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "platform/json.h"

namespace voramo::config {

inline constexpr const char* APP_NAME = "Voramo";
inline constexpr const char* CREDENTIAL_SERVICE = "voramo";

struct Directories {
  bool is_frozen = false;  // an installed build rather than the source tree
  std::filesystem::path base_dir, data_dir, log_dir, evidence_dir, cache_dir, env_file;
  std::filesystem::path resource_dir;  // shipped files (static UI, .env.example)
};

// Settles the directories, creates them and loads .env without overriding the environment.
// Runs once per process; later calls return the same result.
const Directories& load();
const Directories& dirs();

// Boolean and integer rules of environment keys.
bool _bool(const std::string& name, bool fallback);
long long _int(const std::string& name, long long fallback);
// Resolves a relative sqlite address against the base directory.
std::string _resolve_db_url(const std::string& raw);

struct Settings {
  std::string app_env = "local";
  bool default_dry_run = true;
  std::string database_url;
  std::string sender_name, sender_email, reply_to;
  std::string smtp_host;
  long long smtp_port = 587;
  std::string smtp_username;
  bool smtp_use_tls = true;
  bool smtp_use_ssl = false;
  // An office relay that accepts the office's machines without a login: no user name or
  // password is asked for or sent.
  bool smtp_no_auth = false;
  long long smtp_timeout = 30;
  std::string openai_model = "gpt-4o-mini";
  std::string http_user_agent = "KelvaroAssistant/1.0";
  long long http_timeout = 20;

  // Read anew on every access: environment first, then (where stated) the credential store.
  std::string openai_api_key() const;
  std::string smtp_password() const;
  // The shared database's password: the environment's, else the credential store's.
  std::string database_password() const;
  std::string gbizinfo_token() const;

  Json public_dict() const;

  static Settings from_environment();
};

// The User-Agent sent to company sites when HTTP_USER_AGENT is not set: naming the sender's
// address as the contact, or nothing when there is none.
std::string default_user_agent(const std::string& contact_email);

std::shared_ptr<const Settings> get_settings();
// Loads .env again, its values replacing the environment's, and builds fresh Settings.
std::shared_ptr<const Settings> reload_settings();

// Builds fresh Settings from the process environment as it is now (after the connection
// settings screen changed it), without reading .env again.
std::shared_ptr<const Settings> refresh_settings();
// {"configured", "missing" (where on the screen each missing value is set, Japanese),
// "missing_keys" (their environment keys), "problems" (Japanese sentences), "auth" ("login" or "none"), "host", "port", "username", "use_tls",
// "use_ssl", "sender_email", "sender_name"}.
Json smtp_config_status();
// The loopback names a plain, login-free SMTP connection may go to.
bool is_loopback_host(const std::string& host);
bool credential_store_available();
std::filesystem::path resource_path(const std::string& rel);

std::string credential_get(const std::string& name);
bool credential_set(const std::string& name, const std::string& value);

// Environment value or empty text.
std::string env(const std::string& name);

}  // namespace voramo::config
