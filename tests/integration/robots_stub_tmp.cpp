#include <string>
namespace voramo::enrich { bool robots_allows(const std::string& url, const std::string&) { return url.find("/contact/") == std::string::npos; } }
