/*
 * Holds the provider base's default search, the process-wide provider registry and the
 * base-address resolution the sources share. Registering a provider whose key is already present
 * puts it into the old one's slot, so listing order stays that of first registration.
 * list_providers reads each registered provider's attributes together with its current
 * availability, then appends a fixed CSV import entry that is never stored in the registry.
 */
#include "app/sources/provider.h"

#include <stdexcept>

#include "app/base/config.h"
#include "platform/text.h"

namespace voramo::providers {

RecordStream Provider::search(const SearchQuery&, ProgressFn, const StopSignal*) const {
  throw std::logic_error("Provider::search is not implemented for " + info_.key);
}

namespace {

// Written during start-up only, then read without locking.
std::vector<std::shared_ptr<Provider>>& registry() {
  // A function-local static is built on first use, so a registration made from another static
  // initializer finds it ready whatever the initialization order.
  static std::vector<std::shared_ptr<Provider>> r;
  return r;
}

// Every field is always present in the listing object; the CSV import entry passes empty strings
// where it has nothing to give.
Json entry(const std::string& key, const std::string& label, bool available, bool requires_credentials,
           const std::string& credential_env, const std::vector<std::string>& provides, const std::string& docs_url,
           const std::string& cost_note, const std::string& unavailable_reason) {
  Json o = Json::object();
  o["key"] = key;
  o["label"] = label;
  o["available"] = available;
  o["requires_credentials"] = requires_credentials;
  o["credential_env"] = credential_env;
  o["provides"] = provides;
  o["docs_url"] = docs_url;
  o["cost_note"] = cost_note;
  o["unavailable_reason"] = unavailable_reason;
  return o;
}

}  // namespace

void register_provider(std::shared_ptr<Provider> provider) {
  for (auto& p : registry()) {
    if (p->key() == provider->key()) {
      // Assigning through the reference replaces the registry's own element; the previous provider
      // is released once no other shared_ptr holds it.
      p = std::move(provider);
      return;
    }
  }
  registry().push_back(std::move(provider));
}

std::shared_ptr<Provider> get_provider(const std::string& key) {
  for (const auto& p : registry())
    if (p->key() == key) return p;
  throw ProviderUnavailable("未知のデータ提供元: " + key);
}

Json list_providers() {
  Json out = Json::array();
  for (const auto& p : registry()) {
    const ProviderInfo& i = p->info();
    out.push_back(entry(i.key, i.label, p->available(), i.requires_credentials, i.credential_env, i.provides,
                        i.docs_url, i.cost_note, p->unavailable_reason()));
  }
  // Built anew on each call; since get_provider scans the registry only, asking it for
  // "csv_import" throws unless a provider of that key was registered.
  out.push_back(entry("csv_import", "CSV 取込（利用者が用意したデータ）", true, false, "",
                      {"会社名", "メール", "URL", "問い合わせフォーム", "業種", "都道府県"}, "",
                      "無料。利用者が保有する正当なリストのみ取り込んでください。", ""));
  return out;
}

void clear_registry_for_tests() { registry().clear(); }

std::string resolve_base_url(std::string base, const char* env_key, const char* public_service) {
  if (base.empty()) {
    config::load();  // .env
    base = text::trim(config::env(env_key));
  }
  // Also taken when the environment value is blank after trimming.
  if (base.empty()) base = public_service;
  while (text::ends_with(base, "/")) base.pop_back();
  return base;
}

}  // namespace voramo::providers
