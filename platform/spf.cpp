#include "platform/spf.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

extern "C" {
#include <spf2/spf.h>
}

namespace voramo::spf {

namespace {

void quiet(const char*, int, const char*) {}

// libspf2 writes its warnings and notes to stderr; we report results, not its chatter.
void silence_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    SPF_warning_handler = quiet;
    SPF_info_handler = quiet;
    SPF_debug_handler = quiet;
  });
}

// What the layer carries: our resolver, and whether any look-up went unanswered.
struct Hook {
  explicit Hook(const dns::Options& o) : resolver(o) {}
  dns::Resolver resolver;
  bool unanswered = false;
};

Hook& hook_of(SPF_dns_server_t* layer) { return *static_cast<Hook*>(layer->hook); }

// The lookup of our DNS layer: libspf2 asks by record type and gets its own record set back.
SPF_dns_rr_t* lookup(SPF_dns_server_t* layer, const char* domain, ns_type type, int /*should_cache*/) {
  dns::Type t;
  switch (type) {
    case ns_t_a: t = dns::Type::A; break;
    case ns_t_aaaa: t = dns::Type::AAAA; break;
    case ns_t_mx: t = dns::Type::MX; break;
    case ns_t_txt: t = dns::Type::TXT; break;
    // The deprecated SPF record type and PTR (the "ptr" mechanism, which RFC 7208 advises
    // against) are answered as empty: they then simply do not match.
    default: return SPF_dns_rr_new_init(layer, domain, type, 0, NO_DATA);
  }
  const dns::Answer a = hook_of(layer).resolver.ask(dns::Question{domain, t});
  switch (a.status) {
    case dns::Status::Ok: break;
    case dns::Status::NoData: return SPF_dns_rr_new_init(layer, domain, type, 0, NO_DATA);
    case dns::Status::NxDomain: return SPF_dns_rr_new_init(layer, domain, type, 0, HOST_NOT_FOUND);
    case dns::Status::TimedOut:
    case dns::Status::Failed:
      hook_of(layer).unanswered = true;
      return SPF_dns_rr_new_init(layer, domain, type, 0, TRY_AGAIN);
  }
  SPF_dns_rr_t* rr = SPF_dns_rr_new_init(layer, domain, type, 0, NETDB_SUCCESS);
  if (!rr) return nullptr;
  int n = 0;
  for (const auto& record : a.records) {
    if (t == dns::Type::MX && record.empty()) continue;  // the null MX names no host
    const size_t size = t == dns::Type::A ? sizeof(in_addr) : t == dns::Type::AAAA ? sizeof(in6_addr) : record.size() + 1;
    if (SPF_dns_rr_buf_realloc(rr, n, size) != SPF_E_SUCCESS) break;
    if (t == dns::Type::A) {
      if (inet_pton(AF_INET, record.c_str(), &rr->rr[n]->a) != 1) continue;
    } else if (t == dns::Type::AAAA) {
      if (inet_pton(AF_INET6, record.c_str(), &rr->rr[n]->aaaa) != 1) continue;
    } else {
      std::memcpy(rr->rr[n]->txt, record.c_str(), record.size() + 1);
    }
    ++n;
  }
  rr->num_rr = n;
  if (n == 0) rr->herrno = NO_DATA;
  return rr;
}

void destroy(SPF_dns_server_t* layer) {
  delete static_cast<Hook*>(layer->hook);
  delete layer;
}

Result from_library(SPF_result_t r) {
  switch (r) {
    case SPF_RESULT_PASS: return Result::Pass;
    case SPF_RESULT_FAIL: return Result::Fail;
    case SPF_RESULT_SOFTFAIL: return Result::SoftFail;
    case SPF_RESULT_NEUTRAL: return Result::Neutral;
    case SPF_RESULT_NONE: return Result::None;
    case SPF_RESULT_TEMPERROR: return Result::TempError;
    case SPF_RESULT_PERMERROR:
    case SPF_RESULT_INVALID: return Result::PermError;
  }
  return Result::PermError;
}

}  // namespace

const char* to_code(Result r) {
  switch (r) {
    case Result::Pass: return "pass";
    case Result::Fail: return "fail";
    case Result::SoftFail: return "softfail";
    case Result::Neutral: return "neutral";
    case Result::None: return "none";
    case Result::TempError: return "temperror";
    case Result::PermError: return "permerror";
  }
  return "permerror";
}

Evaluation check_host(const std::string& ip, const std::string& sender, const dns::Options& options) {
  silence_library();
  in6_addr v6{};
  in_addr v4{};
  const bool is_v4 = inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  if (!is_v4 && inet_pton(AF_INET6, ip.c_str(), &v6) != 1) throw std::invalid_argument("not an IP address: " + ip);

  // The layer owns the resolver; a layer handed to SPF_server_new_dns stays ours to destroy.
  auto hook = std::make_unique<Hook>(options);
  auto* layer = new SPF_dns_server_t{};
  layer->destroy = destroy;
  layer->lookup = lookup;
  layer->name = "voramo";
  layer->hook = hook.release();
  SPF_server_t* server = SPF_server_new_dns(layer, 0);
  if (!server) {
    destroy(layer);
    throw std::runtime_error("libspf2 could not start");
  }
  Evaluation out;
  SPF_request_t* request = SPF_request_new(server);
  SPF_response_t* response = nullptr;
  const SPF_errcode_t set = is_v4 ? SPF_request_set_ipv4(request, v4) : SPF_request_set_ipv6(request, v6);
  if (set != SPF_E_SUCCESS || SPF_request_set_env_from(request, sender.c_str()) != 0) {
    out.result = Result::PermError;
    out.comment = "the sender address could not be used";
  } else {
    SPF_request_query_mailfrom(request, &response);
    if (response) {
      out.result = from_library(SPF_response_result(response));
      const char* comment = SPF_response_get_header_comment(response);
      if (comment) out.comment = comment;
    } else {
      out.result = Result::TempError;
    }
  }
  if (response) SPF_response_free(response);
  // libspf2 reads an unanswered look-up of the record itself as no record or a broken one.
  if (hook_of(layer).unanswered && (out.result == Result::None || out.result == Result::PermError))
    out.result = Result::TempError;
  SPF_request_free(request);
  SPF_server_free(server);
  destroy(layer);
  return out;
}

}  // namespace voramo::spf
