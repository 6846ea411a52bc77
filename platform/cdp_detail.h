// The receiving side of the DevTools connection, apart from a browser, for the fuzz targets.
// Other units use platform/cdp.h.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace voramo::cdp::detail {

// The state one page (session "S", main frame "F") is left in by a stream of browser bytes.
struct FeedOutcome {
  bool loading = false, detached = false, crashed = false;
  int navigations = 0;
  std::vector<std::string> dialogs;
  std::set<std::string> dom_loaded;
  size_t replies = 0;  // replies kept for callers, by id
  bool operator==(const FeedOutcome&) const = default;
};

// Sends `bytes` through a socket pair to a connection, `chunk` bytes at a time, and handles
// them as the connection would handle the browser's output, up to the end of the stream.
FeedOutcome _feed(std::string_view bytes, size_t chunk);

}  // namespace voramo::cdp::detail
