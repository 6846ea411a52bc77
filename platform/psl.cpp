#include "platform/psl.h"

#include <libpsl.h>

#include "platform/text.h"

namespace voramo::psl {

namespace {

// Loaded once; the newer of the distribution's list and the library's built-in copy.
const psl_ctx_t* context() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

bool is_ip_address(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  for (char c : host)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

}  // namespace

std::string registrable_domain(std::string_view host) {
  std::string h = text::lower(text::trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();  // a fully qualified name's final dot
  if (h.empty() || is_ip_address(h)) return h;
  const psl_ctx_t* ctx = context();
  if (!ctx) return h;
  const char* found = psl_registrable_domain(ctx, h.c_str());
  return found ? std::string(found) : h;
}

}  // namespace voramo::psl
