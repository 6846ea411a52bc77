#include "app/records/database_copy.h"

#include <cstdio>

#include "app/base/config.h"
#include "app/base/errors.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "platform/hash.h"
#include "platform/pg.h"
#include "platform/text.h"

namespace voramo::records {

namespace {

using Value = sqlite::Value;

// Rows per INSERT: well under PostgreSQL's 65,535 parameters for the widest table.
constexpr size_t kMaxParams = 30'000;

// A value as the target column holds it: text columns hold text whatever SQLite kept in them
// (SQLite lets a number into a text column); the others keep their kind.
Value as_stored(Value v, bool textual) {
  if (!textual) return v;
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return std::string(buf);
  }
  return v;
}

// One row into the digest: each value tagged with its kind, text with its length, so that no
// two different rows give the same bytes.
void digest_row(hash::Sha256& h, const std::vector<Value>& row) {
  std::string bytes;
  for (const auto& v : row) {
    if (std::holds_alternative<std::monostate>(v)) {
      bytes += 'N';
    } else if (const auto* i = std::get_if<long long>(&v)) {
      bytes += 'I' + std::to_string(*i) + ';';
    } else if (const auto* d = std::get_if<double>(&v)) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "R%.17g;", *d);
      bytes += buf;
    } else {
      const auto& s = std::get<std::string>(v);
      bytes += 'T' + std::to_string(s.size()) + ':' + s;
    }
  }
  bytes += '\n';
  h.update(bytes);
}

std::string select_all(const models::StoredTable& t, bool postgresql) {
  // Text keys in byte order on both sides (SQLite compares text as bytes).
  const std::string order = t.key + (postgresql && !t.integer_key ? " COLLATE \"C\"" : "");
  return "SELECT " + text::join(t.columns, ", ") + " FROM " + t.name + " ORDER BY " + order;
}

// Reads a local table in key order, handing each row (as stored in the target) to `each`.
template <class F>
CopiedTable read_local(models::Session& s, const models::StoredTable& t, F&& each) {
  CopiedTable out{t.name, 0, ""};
  hash::Sha256 h;
  auto st = s.prepare(select_all(t, false));
  std::vector<Value> row(t.columns.size());
  while (st.step()) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = as_stored(st.get(static_cast<int>(i)), t.textual[i]);
    digest_row(h, row);
    each(row);
    ++out.rows;
  }
  out.checksum = h.hex();
  return out;
}

CopiedTable read_back(pg::Connection& conn, const models::StoredTable& t) {
  CopiedTable out{t.name, 0, ""};
  hash::Sha256 h;
  const auto r = conn.query(select_all(t, true));
  std::vector<Value> row(t.columns.size());
  for (int i = 0; i < r.rows(); ++i) {
    for (size_t c = 0; c < row.size(); ++c) row[c] = r.get(i, static_cast<int>(c));
    digest_row(h, row);
    ++out.rows;
  }
  out.checksum = h.hex();
  return out;
}

// Tables that already hold rows in the target (its schema made just before), with their counts.
std::vector<std::string> tables_with_rows(pg::Connection& conn) {
  std::vector<std::string> found;
  for (const auto& t : models::stored_tables()) {
    // Table names come from the declarations, never from input.
    const auto n = conn.query("SELECT count(*) FROM " + t.name);
    if (n.text(0, 0) != "0") found.push_back(t.name + "（" + n.text(0, 0) + " 行）");
  }
  return found;
}

class Inserter {
 public:
  Inserter(pg::Connection& conn, const models::StoredTable& t)
      : conn_(conn), head_("INSERT INTO " + t.name + " (" + text::join(t.columns, ", ") + ") VALUES "),
        width_(t.columns.size()) {
    tuple_ = "(";
    for (size_t i = 0; i < width_; ++i) tuple_ += i ? ", ?" : "?";
    tuple_ += ")";
  }
  void add(const std::vector<Value>& row) {
    params_.insert(params_.end(), row.begin(), row.end());
    if (params_.size() + width_ > kMaxParams) flush();
  }
  void flush() {
    if (params_.empty()) return;
    std::string sql = head_;
    for (size_t i = 0; i < params_.size() / width_; ++i) {
      if (i) sql += ", ";
      sql += tuple_;
    }
    conn_.query(sql, params_);
    params_.clear();
  }

 private:
  pg::Connection& conn_;
  std::string head_, tuple_;
  size_t width_;
  std::vector<Value> params_;
};

}  // namespace

std::vector<CopiedTable> copy_to_postgresql(const std::string& url, const std::function<void(const CopiedTable&)>& progress) {
  if (!pg::is_url(url))
    throw InvalidArgument("コピー先は postgresql:// で始まる PostgreSQL のアドレスで指定してください");
  const std::string shown = pg::redacted(url);
  std::unique_ptr<pg::Connection> conn;
  try {
    conn = std::make_unique<pg::Connection>(url, config::get_settings()->database_password());
  } catch (const pg::Error& e) {
    const std::string why = e.what();
    const bool password = why.find("password") != std::string::npos;
    throw InvalidArgument("PostgreSQL に接続できません（" + shown + "）: " + why +
                          (password ? "（パスワードは URL、接続設定（資格情報ストア）、環境変数 PGPASSWORD、~/.pgpass のいずれかで渡します）"
                                     : ""));
  }
  std::vector<CopiedTable> copied;
  try {
    conn->exec("BEGIN");
    models::create_postgresql_schema(*conn);
    if (const auto full = tables_with_rows(*conn); !full.empty())
      throw InvalidArgument("コピー先のデータベースには既に記録があります: " + text::join(full, "、") +
                            "。空のデータベースを指定してください（何も書き込んでいません）");
    // One read transaction over the local file: every table as of the same moment.
    models::Session s;
    for (const auto& t : models::stored_tables()) {
      Inserter insert(*conn, t);
      CopiedTable local = read_local(s, t, [&](const std::vector<Value>& row) { insert.add(row); });
      insert.flush();
      if (t.integer_key && local.rows > 0) {
        // New rows made in the shared database continue after the copied ones.
        conn->query("SELECT setval(pg_get_serial_sequence(?, ?), (SELECT max(" + t.key + ") FROM " + t.name + "))",
                    {t.name, t.key});
      }
      const CopiedTable stored = read_back(*conn, t);
      if (stored.rows != local.rows || stored.checksum != local.checksum)
        throw InvalidArgument("コピーした " + t.name + " の内容が元と一致しません（元 " + std::to_string(local.rows) +
                              " 行、コピー先 " + std::to_string(stored.rows) + " 行）。何も書き込んでいません");
      if (progress) progress(local);
      copied.push_back(std::move(local));
    }
    conn->exec("COMMIT");
  } catch (const pg::Error& e) {
    throw InvalidArgument("PostgreSQL へのコピーに失敗しました（何も書き込んでいません）: " + std::string(e.what()));
  }
  logging::get_logger("api").info("データベースを PostgreSQL（%s）へコピーしました: %s 表", shown, std::to_string(copied.size()));
  return copied;
}

}  // namespace voramo::records
