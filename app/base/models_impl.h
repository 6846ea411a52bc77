// Template definitions of the record operations declared in models.h.
#pragma once

namespace voramo::models {

namespace detail {
std::string column_list(const std::vector<std::string>& names);
}  // namespace detail

template <class R>
void insert(Session& s, R& record) {
  const auto& t = table<R>();
  const std::string now = clock::utcnow_text();
  std::vector<std::string> names;
  std::vector<sqlite::Value> values;
  for (const auto& c : t.columns) {
    sqlite::Value v = c.get(record);
    // A column the record leaves empty gets a value here. The primary key is left out of the
    // INSERT so the database numbers it. Time columns get one shared `now`, so a created and an
    // updated time match. The desktop user or the declared default comes next. A column with none
    // of these is still listed and stored as null.
    if (std::holds_alternative<std::monostate>(v)) {
      if (c.flags & kPrimaryKey) continue;
      if (c.flags & (kDefaultNow | kRefreshed)) v = now;
      else if (c.flags & kDesktopUser) v = desktop::user();
      else if (c.default_value) v = *c.default_value;
      // Writes the filled value back, so after insert the record holds what was stored without
      // reading it again.
      if (!std::holds_alternative<std::monostate>(v)) c.set(record, v);
    }
    names.push_back(c.name);
    values.push_back(std::move(v));
  }
  std::string sql = "INSERT INTO " + t.name + " (" + detail::column_list(names) + ") VALUES (";
  // One placeholder per listed column: three names give "VALUES (?, ?, ?)".
  for (size_t i = 0; i < names.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  // Looks for a key column still empty in the record. Those are exactly the columns skipped above,
  // so a record that already carries its id takes the plain exec path.
  const Column<R>* numbered = nullptr;  // a key the database numbers
  for (const auto& c : t.columns)
    if ((c.flags & kPrimaryKey) && std::holds_alternative<std::monostate>(c.get(record))) numbered = &c;
  if (!numbered) {
    s.exec(sql, values);
    return;
  }
  // The key the database returned becomes the record's id: inserting a Company with no id into a
  // table whose last key is 41 leaves company.id == 42.
  numbered->set(record, s.insert_returning(sql, values, numbered->name));
}

namespace detail {
// UPDATE of the columns `pick` accepts, always with the refreshed time.
template <class R, class Pick>
void update_picked(Session& s, R& record, const Pick& pick) {
  const auto& t = table<R>();
  const std::string now = clock::utcnow_text();
  std::string sets;
  std::vector<sqlite::Value> values;
  const Column<R>* pk = nullptr;
  for (const auto& c : t.columns) {
    if (c.flags & kPrimaryKey) {
      pk = &c;
      continue;
    }
    // Refreshed columns are written even when `pick` rejects them, and they get the new time in
    // the record as well.
    const bool refreshed = c.flags & kRefreshed;
    if (!refreshed && !pick(c.name)) continue;
    if (refreshed) c.set(record, now);
    if (!sets.empty()) sets += ", ";
    sets += c.name + " = ?";
    values.push_back(c.get(record));
  }
  // The key's value goes last because its placeholder in the WHERE clause follows all the SET
  // placeholders.
  values.push_back(pk->get(record));
  s.exec("UPDATE " + t.name + " SET " + sets + " WHERE " + pk->name + " = ?", values);
}
}  // namespace detail

template <class R>
void update(Session& s, R& record) {
  detail::update_picked(s, record, [](const std::string&) { return true; });
}

template <class R>
void update_columns(Session& s, R& record, std::initializer_list<std::string_view> names) {
  // Names must match column names exactly; a name that matches no column is ignored.
  // update_columns(s, company, {"memo"}) writes memo plus any kRefreshed column.
  detail::update_picked(s, record,
                        [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); });
}

template <class R>
void remove(Session& s, const R& record) {
  // Deletes by the first primary-key column. For a table declared without one, nothing runs.
  const auto& t = table<R>();
  for (const auto& c : t.columns) {
    if (c.flags & kPrimaryKey) {
      s.exec("DELETE FROM " + t.name + " WHERE " + c.name + " = ?", {c.get(record)});
      return;
    }
  }
}

template <class R>
std::vector<R> select(Session& s, std::string_view tail, const std::vector<sqlite::Value>& params) {
  const auto& t = table<R>();
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  // The SELECT lists every column in declaration order, so row value i belongs to columns[i] when
  // the row is read back.
  std::string sql = "SELECT " + detail::column_list(names) + " FROM " + t.name;
  if (!tail.empty()) {
    sql += " ";
    sql += tail;
  }
  auto stmt = s.prepare(sql);
  stmt.bind_all(params);
  std::vector<R> out;
  while (stmt.step()) {
    // Starts from a value-initialised record, so a field with no column keeps its default.
    R r{};
    for (size_t i = 0; i < t.columns.size(); ++i) t.columns[i].set(r, stmt.get(static_cast<int>(i)));
    out.push_back(std::move(r));
  }
  return out;
}

template <class R>
std::optional<R> first(Session& s, std::string_view tail, const std::vector<sqlite::Value>& params) {
  std::string t(tail);
  // The caller's tail must end where a LIMIT clause may follow, for example after its ORDER BY. An
  // empty tail still gives valid SQL.
  t += " LIMIT 1";
  auto rows = select<R>(s, t, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

template <class R>
std::optional<R> get(Session& s, long long id) {
  const auto& t = table<R>();
  for (const auto& c : t.columns) {
    // Returns nullopt both when no row has this id and when the table declares no key.
    if (c.flags & kPrimaryKey) return first<R>(s, "WHERE " + c.name + " = ?", {id});
  }
  return std::nullopt;
}

}  // namespace voramo::models
