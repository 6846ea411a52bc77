// The companies CSV that users bring from spreadsheets: reading it into records with row-level
// problems in Japanese, and writing stored companies out again.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/models.h"
#include "app/sources/provider.h"

namespace voramo::providers {

struct ColumnAliases {
  std::string column;                 // canonical header
  std::vector<std::string> aliases;   // accepted header texts, in matching order
};

// Canonical columns in matching order, each with its accepted header texts.
extern const std::vector<ColumnAliases> COLUMN_ALIASES;
// The export header, also shown to the user as the expected columns after an import.
extern const std::vector<std::string> EXPORT_COLUMNS;
extern const std::vector<std::string> VALID_METHODS;

// The whole uploaded text -> records in file order and problem messages in file order. Never
// fails on content.
std::pair<std::vector<CompanyRecord>, std::vector<std::string>> parse_csv(std::string_view text);

// The CSV text of the companies, beginning with U+FEFF, every row ending with CR LF. Cells are
// written through spreadsheet_safe.
std::string to_csv(const std::vector<models::Company>& companies);

// A cell that a spreadsheet would run as a formula (first character = + - @, a tab or CR) gets a
// leading ' so it opens as text: company names and subjects come from outside.
std::string spreadsheet_safe(std::string_view cell);
// csv::append_row with every cell passed through spreadsheet_safe.
void append_safe_row(std::string& out, const std::vector<std::string>& cells);

}  // namespace voramo::providers
