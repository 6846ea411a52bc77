/*
 * Stores and looks up passwords in the desktop Secret Service through libsecret, keyed by a
 * service and a user name, behind a process-wide Store that can be replaced. Both methods first
 * check that a session bus can be found, so without one get gives empty text and set gives false
 * rather than starting a bus. store() creates the Secret Service store lazily under a lock, and
 * install() swaps in another one.
 */
#include "platform/keyring.h"

#include "platform/guarded.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace voramo::keyring {

namespace {

// Entries are kept as the generic schema with attributes "service" and "username", the
// layout other keyring tools on Linux (secret-tool, Python's keyring) use for the same data.
const SecretSchema* schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on the two attributes alone, so entries that
  // other tools wrote under a different schema name are found too.
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus there is no Secret Service to ask; asking would try to start one.
bool bus_available() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // With no address variable set, the per-user bus socket under the runtime directory is taken as
  // the sign that a bus is running.
  return ::access((std::string(runtime) + "/bus").c_str(), F_OK) == 0;
}

class SecretServiceStore : public Store {
 public:
  bool available() override { return bus_available(); }

  std::string get(const std::string& service, const std::string& name) override {
    if (!bus_available()) return {};
    GError* error = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "username",
                                            name.c_str(), nullptr);
    // Any error counts as no entry, and the returned text is freed on both paths.
    if (error) {
      g_error_free(error);
      if (pw) secret_password_free(pw);
      return {};
    }
    if (!pw) return {};
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }

  bool set(const std::string& service, const std::string& name, const std::string& value) override {
    if (!bus_available()) return false;
    GError* error = nullptr;
    // The label is the text that keyring managers show for the entry.
    const std::string label = "Password for '" + name + "' on '" + service + "'";
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", service.c_str(), "username",
                                                   name.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return false;
    }
    return ok;
  }
};

Guarded<std::shared_ptr<Store>> g_store;

}  // namespace

std::shared_ptr<Store> store() {
  return g_store.with_lock([](std::shared_ptr<Store>& store) {
    // After install(nullptr), the next call builds a fresh Secret Service store here; callers hold
    // a shared_ptr, so a store that is replaced while in use stays alive for them.
    if (!store) store = std::make_shared<SecretServiceStore>();
    return store;
  });
}

void install(std::shared_ptr<Store> replacement) {
  g_store.with_lock([&](auto& store) { store = std::move(replacement); });
}

}  // namespace voramo::keyring
