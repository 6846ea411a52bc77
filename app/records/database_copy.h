// The one-time move of this desktop's records into a PostgreSQL database a team shares: every
// table copied into an empty database in one transaction, each table's rows read back and
// compared (count and checksum) before it commits.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace voramo::records {

struct CopiedTable {
  std::string name;
  long long rows = 0;
  std::string checksum;  // SHA-256 of the rows in key order, the same on both sides
};

// Copies the local database into the PostgreSQL database at `url`, creating its schema.
// Refuses (InvalidArgument, in Japanese) an address that is not PostgreSQL's, a database that
// already holds records, a server it cannot reach, and a copy whose read-back differs; nothing
// is kept in the target then. `progress` is told each table as it is copied.
std::vector<CopiedTable> copy_to_postgresql(const std::string& url,
                                            const std::function<void(const CopiedTable&)>& progress = nullptr);

}  // namespace voramo::records
