/*
 * Settles where the program keeps its files, loads .env into the process environment and builds
 * typed Settings from environment variables, with secrets taken from the environment before the OS
 * credential store. load() runs once per process and every path lookup goes through it;
 * Settings::from_environment calls it first, so .env is loaded before any key is read. The current
 * Settings live in one lock-guarded shared pointer: get_settings builds it on first use,
 * reload_settings re-reads .env with override and replaces it, and refresh_settings replaces it
 * from the environment as it stands. Secret getters are not cached in Settings; each call asks the
 * environment and then the store.
 */
#include "app/base/config.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/base/connections.h"
#include "app/base/secrets.h"
#include "platform/dotenv.h"
#include "platform/keyring.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/guarded.h"

namespace fs = std::filesystem;

namespace voramo::config {

namespace {

// Without HOME the root directory stands in, so paths built on it are never relative.
fs::path home_dir() {
  const std::string h = env("HOME");
  return h.empty() ? fs::path("/") : fs::path(h);
}

// The per-user data folder used by an installed build: on Windows APPDATA when set, on other
// non-Apple systems XDG_DATA_HOME when set, otherwise a default folder under the home directory.
fs::path user_data_root() {
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support" / APP_NAME;
#elif defined(_WIN32)
  const std::string appdata = env("APPDATA");
  if (!appdata.empty()) return fs::path(appdata) / APP_NAME;
  return home_dir() / "AppData" / "Roaming" / APP_NAME;
#else
  const std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty()) return fs::path(xdg) / APP_NAME;
  return home_dir() / ".local" / "share" / APP_NAME;
#endif
}

// A source checkout is recognised by app/static together with CMakeLists.txt; a filesystem error
// during either check counts as false.
bool is_project_root(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p / "app" / "static", ec) && fs::exists(p / "CMakeLists.txt", ec);
}

// An installed build keeps its shared files in <prefix>/share/voramo beside <prefix>/bin.
// A build inside the source tree finds the project root above its executable.
void decide_run_kind(Directories& d) {
  // An empty self path skips both searches and falls through to the source directory fixed at
  // build time.
  const fs::path exe = process::self_exe();
  if (!exe.empty()) {
    const fs::path installed = exe.parent_path().parent_path() / "share" / "voramo";
    std::error_code ec;
    // Installed: shipped files are read from share, while data, logs and .env go to the per-user
    // folder.
    if (fs::is_directory(installed / "app" / "static", ec)) {
      d.is_frozen = true;
      d.resource_dir = installed;
      d.base_dir = user_data_root();
      return;
    }
    // Walks up from the executable's folder; the root check ends the loop, since the parent of a
    // root path is the root itself.
    for (fs::path p = exe.parent_path(); !p.empty(); p = p.parent_path()) {
      if (is_project_root(p)) {
        d.base_dir = p;
        d.resource_dir = p;
        return;
      }
      if (p == p.root_path()) break;
    }
  }
  // Last resort: the build-time source directory serves as both base and resource directory.
  d.base_dir = fs::path(VORAMO_SOURCE_DIR);
  d.resource_dir = d.base_dir;
}

// A file that cannot be opened yields empty text rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Set once inside call_once and never freed, so the reference load() returns stays valid for the
// whole process.
Directories* g_dirs = nullptr;
std::once_flag g_dirs_once;

// Readers keep their own shared_ptr, so replacing the snapshot never invalidates one still in use.
Guarded<std::shared_ptr<const Settings>> g_settings;

}  // namespace

// An unset variable and one set to empty text both give empty text.
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

const Directories& load() {
  // call_once makes concurrent first callers wait until the directories are fully built and g_dirs
  // is set.
  std::call_once(g_dirs_once, [] {
    auto* d = new Directories();
    decide_run_kind(*d);
    // An environment key overrides a directory only when it is non-empty.
    auto pick = [](const char* key, const fs::path& fallback) {
      const std::string v = env(key);
      return v.empty() ? fallback : fs::path(v);
    };
    d->data_dir = pick("KELVARO_DATA_DIR", d->base_dir / "data");
    d->log_dir = pick("KELVARO_LOG_DIR", d->base_dir / "logs");
    d->evidence_dir = pick("KELVARO_EVIDENCE_DIR", d->base_dir / "evidence");
    // The cache always sits inside the data directory, so it follows KELVARO_DATA_DIR.
    d->cache_dir = d->data_dir / "cache";
    // Tests point this elsewhere so that saving connection settings never touches the tree's own file.
    d->env_file = pick("KELVARO_ENV_FILE", d->base_dir / ".env");
    // Creation errors are ignored here.
    for (const auto& p : {d->data_dir, d->log_dir, d->evidence_dir, d->cache_dir}) {
      std::error_code ec;
      fs::create_directories(p, ec);
    }
    // Only an installed build seeds a missing .env from the shipped example; an existing .env is
    // never overwritten.
    if (d->is_frozen) {
      std::error_code ec;
      const fs::path example = d->resource_dir / ".env.example";
      if (!fs::exists(d->env_file, ec) && fs::exists(example, ec)) {
        std::ofstream out(d->env_file, std::ios::binary);
        if (out) out << read_file(example);
      }
    }
    // Runs after env_file is settled, so KELVARO_ENV_FILE and the directory keys must come from
    // the real environment, not from .env itself.
    dotenv::load(d->env_file.string(), /*override=*/false);
    g_dirs = d;
  });
  return *g_dirs;
}

const Directories& dirs() { return load(); }

// Unset or empty gives the fallback; any other value is true only for true, on, yes or 1 after
// trimming and lowercasing, so "off", "maybe" or a blank value give false rather than the
// fallback.
bool _bool(const std::string& name, bool fallback) {
  const char* raw = std::getenv(name.c_str());
  if (!raw || !*raw) return fallback;
  const std::string v = text::lower_ascii(text::trim(raw));
  return v == "true" || v == "on" || v == "yes" || v == "1";
}

// A value parse_int rejects gives the fallback, e.g. SMTP_PORT=abc reads as 587.
long long _int(const std::string& name, long long fallback) {
  const char* raw = std::getenv(name.c_str());
  if (!raw || !*raw) return fallback;
  long long v = 0;
  return text::parse_int(raw, v) ? v : fallback;
}

std::string _resolve_db_url(const std::string& raw) {
  const std::string value = text::trim(raw);
  if (value.empty()) return {};
  const std::string prefix = "sqlite:///";
  if (!text::starts_with(value, prefix)) return value;
  const std::string path = value.substr(prefix.size());
  if (path.empty() || path == ":memory:") return value;
  if (path[0] == '/') return value;
  fs::path joined = dirs().base_dir;
  // "." parts are dropped here; ".." parts stay until lexically_normal folds them.
  for (const auto& part : fs::path(path)) {
    if (part == ".") continue;
    joined /= part;
  }
  joined = joined.lexically_normal();
  std::error_code ec;
  fs::create_directories(joined.parent_path(), ec);
  return prefix + joined.string();
}

std::string default_user_agent(const std::string& contact_email) {
  const std::string contact = text::trim(contact_email);
  return contact.empty() ? "KelvaroAssistant/1.0" : "KelvaroAssistant/1.0 (+contact: " + contact + ")";
}

Settings Settings::from_environment() {
  load();
  Settings s;
  // Unlike env(), a variable set to empty text stays empty here instead of taking the fallback.
  auto text_or = [](const char* key, const std::string& fallback) {
    const char* v = std::getenv(key);
    return v ? std::string(v) : fallback;
  };
  s.app_env = text_or("APP_ENV", "local");
  s.default_dry_run = _bool("DEFAULT_DRY_RUN", true);
  s.database_url = _resolve_db_url(env("DATABASE_URL"));
  // Without DATABASE_URL the database is a sqlite file in the data directory.
  if (s.database_url.empty()) s.database_url = "sqlite:///" + (dirs().data_dir / "voramo.db").string();
  s.sender_name = env("SENDER_NAME");
  s.sender_email = env("SENDER_EMAIL");
  s.reply_to = env("REPLY_TO");
  s.smtp_host = env("SMTP_HOST");
  s.smtp_port = _int("SMTP_PORT", 587);
  s.smtp_username = env("SMTP_USERNAME");
  s.smtp_use_tls = _bool("SMTP_USE_TLS", true);
  s.smtp_use_ssl = _bool("SMTP_USE_SSL", false);
  s.smtp_no_auth = _bool("SMTP_NO_AUTH", false);
  s.smtp_timeout = _int("SMTP_TIMEOUT", 30);
  s.openai_model = text_or("OPENAI_MODEL", "gpt-4o-mini");
  // Sites we read can reach a person: the sender's own address when there is one.
  s.http_user_agent = text_or("HTTP_USER_AGENT", "");
  // The placeholder an earlier .env.example shipped is no name at all.
  if (text::trim(s.http_user_agent).empty() || text::contains(s.http_user_agent, "set SENDER_EMAIL in .env"))
    s.http_user_agent = default_user_agent(s.sender_email);
  s.http_timeout = _int("HTTP_TIMEOUT", 20);
  return s;
}

// The key typed into the connection settings lives in the credential store like the others.
std::string Settings::openai_api_key() const {
  // An empty environment value falls through to the store, so a blank line in .env does not hide a
  // stored key.
  std::string v = env("OPENAI_API_KEY");
  return v.empty() ? credential_get("openai_api_key") : v;
}

std::string Settings::smtp_password() const {
  std::string v = env("SMTP_PASSWORD");
  return v.empty() ? credential_get("smtp_password") : v;
}

std::string Settings::database_password() const {
  std::string v = env("DATABASE_PASSWORD");
  return v.empty() ? credential_get("database_password") : v;
}

std::string Settings::gbizinfo_token() const {
  std::string v = env("GBIZINFO_API_TOKEN");
  return v.empty() ? credential_get("gbizinfo_token") : v;
}

// Secrets appear only as whether they exist; smtp counts as configured with a host plus either
// no-auth or both a user name and a password.
Json Settings::public_dict() const {
  Json out = Json::object();
  out["app_env"] = app_env;
  out["default_dry_run"] = default_dry_run;
  out["sender_name"] = sender_name;
  out["sender_email"] = sender_email;
  out["reply_to"] = reply_to;
  out["smtp_host"] = smtp_host;
  out["smtp_port"] = smtp_port;
  out["smtp_username"] = smtp_username;
  out["smtp_use_tls"] = smtp_use_tls;
  out["smtp_use_ssl"] = smtp_use_ssl;
  out["openai_model"] = openai_model;
  Json configured = Json::object();
  configured["openai_api_key"] = !openai_api_key().empty();
  configured["smtp"] = !smtp_host.empty() && (smtp_no_auth || (!smtp_username.empty() && !smtp_password().empty()));
  configured["sender_email"] = !sender_email.empty();
  configured["gbizinfo_token"] = !gbizinfo_token().empty();
  out["configured"] = configured;
  return out;
}

// The first caller builds the snapshot under the lock; later callers share that pointer until a
// reload or refresh replaces it.
std::shared_ptr<const Settings> get_settings() {
  return g_settings.with_lock([](std::shared_ptr<const Settings>& current) {
    if (!current) current = std::make_shared<const Settings>(Settings::from_environment());
    return current;
  });
}

// The once-only load runs first, so its non-overriding pass comes before, not after, this
// overriding one.
std::shared_ptr<const Settings> reload_settings() {
  load();
  dotenv::load(dirs().env_file.string(), /*override=*/true);
  // Built outside the lock, so readers wait only for the pointer swap.
  auto fresh = std::make_shared<const Settings>(Settings::from_environment());
  g_settings.with_lock([&](auto& current) { current = fresh; });
  return fresh;
}

std::shared_ptr<const Settings> refresh_settings() {
  auto fresh = std::make_shared<const Settings>(Settings::from_environment());
  g_settings.with_lock([&](auto& current) { current = fresh; });
  return fresh;
}

// Any exception from the store counts as unavailable.
bool credential_store_available() {
  try {
    return keyring::store()->available();
  } catch (...) {
    return false;
  }
}

bool is_loopback_host(const std::string& host) {
  const std::string h = text::lower_ascii(text::trim(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]";
}

// Reads fresh Settings instead of the cached snapshot, so it reflects the environment as it stands
// now; with no-auth, user name and password are not required.
Json smtp_config_status() {
  const Settings s = Settings::from_environment();
  Json missing = Json::array();
  if (s.smtp_host.empty()) missing.push_back("SMTP_HOST");
  if (!s.smtp_no_auth) {
    if (s.smtp_username.empty()) missing.push_back("SMTP_USERNAME");
    if (s.smtp_password().empty()) missing.push_back("SMTP_PASSWORD");
  }
  if (s.sender_email.empty()) missing.push_back("SENDER_EMAIL");
  Json problems = Json::array();
  // Without a login, mail in clear text goes only to this computer's own relay.
  if (s.smtp_no_auth && !s.smtp_host.empty() && !s.smtp_use_ssl && !s.smtp_use_tls && !is_loopback_host(s.smtp_host))
    problems.push_back("認証なしの送信で暗号化しない接続が使えるのは、このパソコン（127.0.0.1）の SMTP サーバだけです。"
                       "「STARTTLS で暗号化する」か「最初から SSL/TLS で接続する」をオンにしてください");
  // Every message built from "missing" names the place on the screen, never the raw key.
  Json labels = Json::array();
  for (const auto& k : missing) labels.push_back(connections::screen_name(k.get<std::string>()));
  Json out = Json::object();
  // Configured needs both no missing keys and no problems.
  out["configured"] = missing.empty() && problems.empty();
  out["missing"] = labels;
  out["missing_keys"] = missing;
  out["problems"] = problems;
  out["auth"] = s.smtp_no_auth ? "none" : "login";
  out["host"] = s.smtp_host;
  out["port"] = s.smtp_port;
  out["username"] = s.smtp_username;
  out["use_tls"] = s.smtp_use_tls;
  out["use_ssl"] = s.smtp_use_ssl;
  out["sender_email"] = s.sender_email;
  out["sender_name"] = s.sender_name;
  return out;
}

fs::path resource_path(const std::string& rel) { return dirs().resource_dir / rel; }

// Any store failure reads as an unset credential; a value read is handed to secrets::remember
// before it is returned.
std::string credential_get(const std::string& name) {
  try {
    std::string value = keyring::store()->get(CREDENTIAL_SERVICE, name);
    secrets::remember(value);
    return value;
  } catch (...) {
    return {};
  }
}

// The value goes to secrets::remember before the attempt, so even one the store refuses is passed
// there; a refusal or exception gives false.
bool credential_set(const std::string& name, const std::string& value) {
  secrets::remember(value);
  try {
    return keyring::store()->set(CREDENTIAL_SERVICE, name, value);
  } catch (...) {
    return false;
  }
}

}  // namespace voramo::config
