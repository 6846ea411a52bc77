// The IMAP reply reader: any server stream gives replies or an imap::Error, never another
// exception; the search, fetch and flags readers take any reply.
#include <string>

#include "platform/imap.h"
#include "platform/imap_detail.h"
#include "fuzz_support.h"

using namespace voramo::imap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says how many bytes each read brings (a slow server sends in pieces).
  const size_t step = 1 + data[0] % 32;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t sent = 0;
  std::string buffer;
  const detail::FillFn fill = [&](std::string& b, size_t need) {
    while (b.size() < need) {
      if (sent >= stream.size()) throw Error("IMAPError", "connection closed by the server");
      const size_t n = std::min(step, stream.size() - sent);
      b.append(stream, sent, n);
      sent += n;
    }
  };
  const char* commands[] = {"UID SEARCH UNSEEN", "UID FETCH 7 (BODY.PEEK[])", "UID FETCH 7 (FLAGS)", "LOGOUT"};
  try {
    for (unsigned tag = 1; tag <= 8; ++tag) {
      const std::string command = commands[tag % 4];
      const Reply r = detail::read_reply(buffer, fill, "V" + std::to_string(tag), command);
      for (const auto& u : r.untagged) FUZZ_EXPECT(u.literals.size() <= u.line.size());
      for (uint32_t uid : detail::search_uids(r)) {
        FUZZ_EXPECT(uid > 0);
        // Every UID given is written in a SEARCH line (no number made up by wrapping round).
        bool written = false;
        for (const auto& u : r.untagged)
          if (u.line.starts_with("* SEARCH") && u.line.find(std::to_string(uid)) != std::string::npos) written = true;
        FUZZ_EXPECT(written);
      }
      (void)detail::fetched_mail(r, 7);
      for (const auto& f : detail::flag_list(r)) FUZZ_EXPECT(!f.empty());
    }
  } catch (const Error&) {
  }
  return 0;
}
