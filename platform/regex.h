// Regular expressions on PCRE2: Unicode-aware, JIT-compiled, with a match limit so that
// hostile input cannot make a match run away. Compile once, share across threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voramo {

class Regex {
 public:
  enum Flags : uint32_t {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,
    kDotAll = 1u << 2,
    // \s, \w, \d and case folding follow ASCII only (the default is Unicode).
    kAscii = 1u << 3,
    kExtended = 1u << 4,
  };

  struct Match {
    // Byte offsets into the subject; groups[0] is the whole match. An unset group is nullopt.
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;
    std::string_view subject;
    size_t begin() const { return groups[0]->first; }
    size_t end() const { return groups[0]->second; }
    std::string str(size_t group = 0) const;
    bool has(size_t group) const { return group < groups.size() && groups[group].has_value(); }
  };

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `start`. A subject with invalid UTF-8 is matched as far as it is valid.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;
  bool matches_anywhere(std::string_view subject) const { return search(subject).has_value(); }
  // Whole-subject match.
  std::optional<Match> full_match(std::string_view subject) const;
  std::vector<Match> find_all(std::string_view subject) const;
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;
  // Replacement text with $1..$9 group references.
  std::string replace(std::string_view subject, std::string_view replacement) const;

  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<Match> match_at(std::string_view subject, size_t start, uint32_t options) const;
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voramo
