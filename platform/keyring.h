// The operating system's credential store (Secret Service through libsecret on Linux).
#pragma once
#include <memory>
#include <string>

namespace voramo::keyring {

class Store {
 public:
  virtual ~Store() = default;
  // Empty text when there is no entry or the store fails.
  virtual std::string get(const std::string& service, const std::string& name) = 0;
  virtual bool set(const std::string& service, const std::string& name, const std::string& value) = 0;
  // Whether the store can be reached at all (a server without a session bus has none).
  virtual bool available() { return true; }
};

// The process-wide store; the system's own unless another was installed.
std::shared_ptr<Store> store();
// Replaces the process-wide store (an in-memory one in tests); nullptr restores the system's.
void install(std::shared_ptr<Store> replacement);

}  // namespace voramo::keyring
