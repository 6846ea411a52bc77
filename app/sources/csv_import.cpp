/*
 * Reads and writes the companies CSV. parse_csv strips a leading BOM, parses every row and maps
 * header cells to canonical columns through COLUMN_ALIASES. Each later row then becomes a
 * CompanyRecord, with one Japanese message per problem tagged with its line number. A bad cell is
 * cleared or kept with a notice, and only an empty company name skips a row. to_csv writes
 * EXPORT_COLUMNS plus the legal_basis columns after a BOM and passes every data row through
 * spreadsheet_safe.
 */
#include "app/sources/csv_import.h"

#include "app/rules/legal_basis.h"

#include <algorithm>
#include <map>

#include "app/base/corporate_number.h"
#include "app/base/refdata.h"
#include "app/rules/safety.h"
#include "platform/clock.h"
#include "platform/csv.h"
#include "platform/text.h"
#include "app/base/mail_address.h"
#include "app/base/web_address.h"

namespace voramo::providers {

// For each canonical column, aliases are tried in list order and the first one present in the
// header wins. Matching ignores case, so "Email" and "EMAIL" both find メール.
const std::vector<ColumnAliases> COLUMN_ALIASES = {
    {"会社名", {"会社名", "企業名", "商号", "name", "company", "company_name"}},
    {"担当者名", {"担当者名", "担当者", "contact_name", "person"}},
    {"メール", {"メール", "メールアドレス", "email", "mail", "e-mail"}},
    {"企業URL", {"企業URL", "公式サイト", "url", "website", "site", "ホームページ"}},
    {"プレスリリースURL", {"プレスリリースURL", "press_url", "press"}},
    {"問い合わせフォームURL",
     {"問い合わせフォームURL", "問合せフォーム", "フォームURL", "contact_form_url", "form_url", "form"}},
    {"送信方法", {"送信方法", "send_method", "method"}},
    {"業種", {"業種", "industry", "業界"}},
    {"都道府県", {"都道府県", "prefecture", "pref"}},
    {"メモ", {"メモ", "備考", "memo", "note"}},
    {"法人番号", {"法人番号", "corporate_number", "houjin_bangou"}},
    {"所在地", {"所在地", "住所", "address"}},
    {"電話", {"電話", "電話番号", "TEL", "tel", "phone"}},
    {"従業員数", {"従業員数", "employees", "従業員"}},
};

// Every name here is also a canonical import column, so an exported file maps back through
// COLUMN_ALIASES.
const std::vector<std::string> EXPORT_COLUMNS = {"会社名", "担当者名", "メール", "企業URL", "プレスリリースURL",
                                                 "問い合わせフォームURL", "送信方法", "業種", "都道府県", "メモ"};

// Allowed 送信方法 values after lowercasing; any other value falls back to undecided with a message.
const std::vector<std::string> VALID_METHODS = {"undecided", "email", "form"};

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Trims, removes any number of repeated BOM prefixes, then lowercases, so a header cell with a BOM
// or in different case still matches its alias.
std::string header_key(std::string_view cell) {
  std::string t = text::trim(cell);
  std::string_view v = t;
  while (v.substr(0, BOM.size()) == BOM) v.remove_prefix(BOM.size());
  return text::lower(v);
}

// Canonical column -> position of its header cell.
std::map<std::string, size_t> _build_index(const std::vector<std::string>& header) {
  std::vector<std::string> keys;
  keys.reserve(header.size());
  for (const auto& h : header) keys.push_back(header_key(h));
  std::map<std::string, size_t> index;
  for (const auto& col : COLUMN_ALIASES) {
    for (const auto& alias : col.aliases) {
      // When a header name repeats, find returns its first position. Two canonical columns may map
      // to the same cell if their aliases both match it.
      const auto it = std::find(keys.begin(), keys.end(), text::lower(alias));
      if (it != keys.end()) {
        index[col.column] = static_cast<size_t>(it - keys.begin());
        break;
      }
    }
  }
  return index;
}

// An employee count as written in a spreadsheet: thousands commas, full-width digits.
std::optional<long long> read_employees(const std::string& raw) {
  // Drops ASCII commas and maps full-width digits to ASCII, so "1,200" and "１２００" both give 1200.
  // Any other character is copied through so that parse_int rejects it; utf8_next advances i even
  // on the skipped comma.
  std::string ascii;
  size_t i = 0;
  while (i < raw.size()) {
    const char32_t cp = text::utf8_next(raw, i);
    if (cp == U',') continue;
    if (cp >= U'０' && cp <= U'９')
      ascii.push_back(static_cast<char>('0' + (cp - U'０')));
    else
      text::utf8_append(ascii, cp);
  }
  long long v = 0;
  if (!text::parse_int(ascii, v)) return std::nullopt;
  return v;
}

}  // namespace

std::pair<std::vector<CompanyRecord>, std::vector<std::string>> parse_csv(std::string_view input) {
  // One timestamp for the whole import, so every record from one file shares the same fetched_at.
  const std::string fetched_at = clock::utcnow_text();
  if (input.substr(0, BOM.size()) == BOM) input.remove_prefix(BOM.size());
  std::vector<CompanyRecord> records;
  std::vector<std::string> messages;

  const auto rows = csv::parse_all(input);
  // Empty input gives no records and one message; a file with only a header gives no records and
  // no messages.
  if (rows.empty()) return {records, {"CSV が空です"}};
  const auto index = _build_index(rows[0]);
  // Only 会社名 is required. Other columns may be absent and then read as empty for every row.
  if (!index.count("会社名")) return {records, {"必須列『会社名』が見つかりません。ヘッダー行を確認してください。"}};

  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const std::string n = std::to_string(r + 1);
    // A cell reads as absent when its column is not mapped, the row is too short, or the cell is
    // blank after trimming.
    auto value = [&](const char* column) -> std::optional<std::string> {
      const auto it = index.find(column);
      if (it == index.end() || it->second >= row.size()) return std::nullopt;
      std::string v = text::trim(row[it->second]);
      if (v.empty()) return std::nullopt;
      return v;
    };

    const auto name = value("会社名");
    if (!name) {
      messages.push_back(n + "行目: 会社名が空のためスキップしました");
      continue;
    }
    std::string method = "undecided";
    if (const auto m = value("送信方法")) {
      method = text::lower(*m);
      if (std::find(VALID_METHODS.begin(), VALID_METHODS.end(), method) == VALID_METHODS.end()) {
        messages.push_back(n + "行目: 送信方法『" + method + "』は不正なため undecided にしました");
        method = "undecided";
      }
    }
    const auto pref = value("都道府県");
    // An unknown prefecture is reported but kept as written.
    if (pref && !refdata::is_prefecture(*pref))
      messages.push_back(n + "行目: 都道府県『" + *pref + "』は一覧にありません（そのまま保持）");
    // A bad value loses only itself: the row is kept and the dropped value named.
    std::optional<long long> employees;
    if (const auto e = value("従業員数")) {
      employees = read_employees(*e);
      // Negative counts are cleared as well, with the same "not a number" message.
      if (!employees || *employees < 0) {
        messages.push_back(n + "行目: 従業員数『" + *e + "』は数値ではないため空にしました");
        employees.reset();
      }
    }
    auto email = value("メール");
    // A malformed address is cleared, but the row is kept.
    if (email && !mail_address::regex().full_match(*email)) {
      messages.push_back(n + "行目: メール『" + *email + "』はメールアドレスの形ではないため空にしました");
      email.reset();
    }

    // Only web pages are kept as links: a "javascript:" or "file:" value, or a bare host name,
    // is dropped from its row with a notice.
    auto web = [&](const char* column) -> std::optional<std::string> {
      auto v = value(column);
      if (v && !web_address::is_web_url(*v)) {
        messages.push_back(n + "行目: " + column + "『" + text::utf8_prefix(*v, 80) +
                           "』は http:// または https:// で始まるアドレスではないため空にしました");
        v.reset();
      }
      return v;
    };

    // Besides being stored in _contact_name, the contact name is added to the memo after any memo
    // text, joined with " / ".
    std::vector<std::string> memo_parts;
    if (const auto m = value("メモ")) memo_parts.push_back(*m);
    const auto contact = value("担当者名");
    if (contact) memo_parts.push_back("担当者名: " + *contact);

    CompanyRecord rec;
    rec.name = *name;
    // The number is normalised first. An invalid result is kept with a notice rather than cleared.
    rec.corporate_number = corpnum::normalize_corporate_number(value("法人番号"));
    if (rec.corporate_number && !corpnum::corporate_number_valid(*rec.corporate_number))
      messages.push_back(n + "行目: 法人番号『" + *rec.corporate_number +
                         "』は13桁でないかチェックディジットが一致しません（そのまま保持）");
    rec.prefecture = pref;
    rec.address = value("所在地");
    rec.phone = value("電話");
    rec.email = email;
    rec.website = web("企業URL");
    rec.press_url = web("プレスリリースURL");
    rec.contact_form_url = web("問い合わせフォームURL");
    rec._contact_name = contact;
    rec.industry = value("業種");
    // Values from the user's own file are marked CERTAIN whenever they are present.
    rec.industry_certainty = rec.industry ? CERTAIN : UNKNOWN;
    rec.employees = employees;
    rec.employees_certainty = employees ? CERTAIN : UNKNOWN;
    rec.source = "csv_import";
    rec.source_url = "ユーザー取込CSV";
    rec.confidence = "利用者提供";
    rec.match_reason = "利用者が読み込んだCSV";
    rec.fetched_at = fetched_at;
    rec._send_method = method;
    if (!memo_parts.empty()) rec._memo = text::join(memo_parts, " / ");
    records.push_back(std::move(rec));
  }
  return {records, messages};
}

// Only the first character decides: "=SUM(A1)" becomes "'=SUM(A1)", while "A=1" and an empty cell
// are returned unchanged.
std::string spreadsheet_safe(std::string_view cell) {
  if (!cell.empty()) {
    switch (cell.front()) {
      case '=': case '+': case '-': case '@': case '\t': case '\r':
        return "'" + std::string(cell);
    }
  }
  return std::string(cell);
}

void append_safe_row(std::string& out, const std::vector<std::string>& cells) {
  std::vector<std::string> safe;
  safe.reserve(cells.size());
  for (const auto& c : cells) safe.push_back(spreadsheet_safe(c));
  csv::append_row(out, safe);
}

std::string to_csv(const std::vector<models::Company>& companies) {
  // The BOM goes before the header. The header is written with plain append_row because its texts
  // are fixed.
  std::string out(BOM);
  // The importable columns, then where each mail address was published (read-only on import).
  std::vector<std::string> header = EXPORT_COLUMNS;
  for (const auto& c : legal_basis::CSV_COLUMNS) header.push_back(c);
  csv::append_row(out, header);
  auto v = [](const std::optional<std::string>& s) { return s.value_or(""); };
  for (const auto& c : companies) {
    // An unset or empty send method is exported as undecided, which is also what parse_csv assumes
    // for a missing cell.
    const std::string method = c.send_method && !c.send_method->empty() ? *c.send_method : "undecided";
    std::vector<std::string> row = {c.name, "", v(c.email), v(c.website), v(c.press_url), v(c.contact_form_url), method,
                                    v(c.industry), v(c.prefecture), v(c.memo)};
    // The legal_basis cells follow the ten export cells, matching the order of the header built
    // above.
    for (auto& cell : legal_basis::csv_cells(c)) row.push_back(std::move(cell));
    append_safe_row(out, row);
  }
  return out;
}

}  // namespace voramo::providers
