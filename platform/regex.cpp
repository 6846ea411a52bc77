// Wraps PCRE2 for UTF-8 subjects. The constructor compiles the pattern once, tries JIT and
// prepares a match context that carries the work and depth limits. Every query goes through
// match_at, which allocates its own match data per call, so the const methods share only the
// compiled code and context. find_all walks matches forward, and both replace overloads build on
// it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace voramo {

namespace {
// Bounds the backtracking work of one match; JIT honours the same limit.
constexpr uint32_t kMatchLimit = 5'000'000;
// Caps how deeply backtracking may nest; it is set together with the work limit on the shared
// match context.
constexpr uint32_t kDepthLimit = 100'000;
}  // namespace

// Owns the compiled pattern and its match context and frees both; capture_count is read once,
// after compiling.
struct Regex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  uint32_t capture_count = 0;
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

// Slices the subject by the group's offsets; an unset or out-of-range group gives an empty string.
std::string Regex::Match::str(size_t group) const {
  if (!has(group)) return {};
  return std::string(subject.substr(groups[group]->first, groups[group]->second - groups[group]->first));
}

Regex::Regex(std::string_view pattern, uint32_t flags) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  // MATCH_INVALID_UTF lets subjects with invalid UTF-8 be matched instead of rejected; UCP, on
  // unless kAscii is given, makes the classes follow Unicode.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (!(flags & kAscii)) options |= PCRE2_UCP;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kExtended) options |= PCRE2_EXTENDED;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                              &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::invalid_argument("regex: " + std::string(reinterpret_cast<char*>(buf)) + " at " +
                                std::to_string(offset) + " in " + std::string(pattern));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  impl_->mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl_->mctx, kDepthLimit);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->capture_count);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::match_at(std::string_view subject, size_t start, uint32_t options) const {
  // A start equal to the size is allowed, so an empty match at the very end can still be found.
  if (start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             options, md, impl_->mctx);
  std::optional<Match> result;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.subject = subject;
    // rc is one more than the highest group that took part, so groups at or past it stay nullopt.
    // The Match views the caller's subject, which must outlive it.
    m.groups.resize(impl_->capture_count + 1);
    for (uint32_t g = 0; g <= impl_->capture_count; ++g) {
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET) m.groups[g] = std::make_pair(ov[2 * g], ov[2 * g + 1]);
    }
    result = std::move(m);
  }
  // A match that hits its limit counts as no match: hostile input must not stop the caller.
  pcre2_match_data_free(md);
  return result;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t start) const {
  return match_at(subject, start, 0);
}

std::optional<Regex::Match> Regex::full_match(std::string_view subject) const {
  auto m = match_at(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
  return m;
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  // For x* on "ab" this yields three empty matches, at 0, 1 and 2; the last is found because pos
  // may equal the size.
  while (pos <= subject.size()) {
    auto m = match_at(subject, pos, 0);
    if (!m) break;
    const size_t b = m->begin();
    const size_t e = m->end();
    out.push_back(std::move(*m));
    if (e == b) {
      // Empty match: step over one whole code point.
      if (e >= subject.size()) break;
      pos = e + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = e;
    }
  }
  return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  size_t last = 0;
  for (const auto& m : find_all(subject)) {
    // Matches from find_all are ascending and do not overlap, so the text between them is copied
    // as it is.
    out.append(subject.substr(last, m.begin() - last));
    out.append(fn(m));
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  return replace(subject, [&](const Match& m) {
    std::string r;
    for (size_t i = 0; i < replacement.size(); ++i) {
      // Only one digit is read: "$10" gives group 1 followed by "0", "$0" gives the whole match,
      // and a "$" without a digit stays literal.
      if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        r.append(m.str(static_cast<size_t>(replacement[i + 1] - '0')));
        ++i;
      } else {
        r.push_back(replacement[i]);
      }
    }
    return r;
  });
}

}  // namespace voramo
