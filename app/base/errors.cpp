/*
 * Names a failure: Error subclasses by their kind(), and other exceptions by their demangled type
 * name.
 */
#include "app/base/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace voramo {

std::string error_kind(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = (status == 0 && name) ? name.get() : typeid(e).name();
  // Template arguments are cut first so a "::" inside them is not the one taken. For example,
  // foo::Bar<std::string> gives Bar and std::out_of_range gives out_of_range.
  const auto tmpl = full.find('<');
  if (tmpl != std::string::npos) full.erase(tmpl);
  const auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

}  // namespace voramo
