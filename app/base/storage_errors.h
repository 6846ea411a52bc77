// A database that takes no writes (a full disk, a read-only file system, an I/O error) is the
// user's to mend: these are the words they get instead of SQLite's.
#pragma once
#include <exception>
#include <optional>
#include <string>

namespace voramo {

inline constexpr const char* DISK_FULL_TEXT =
    "ディスクの空き容量が不足しているため、データを保存できませんでした。空き容量を確保してから、もう一度お試しください。";
inline constexpr const char* STORAGE_READONLY_TEXT =
    "データベースに書き込めないため、データを保存できませんでした（読み取り専用または入出力エラー）。"
    "保存先のディスクの状態を確認してから、もう一度お試しください。";

inline constexpr const char* TEAM_DATABASE_UNREACHABLE_TEXT =
    "チームで共有するデータベース（PostgreSQL）に接続できないため、処理できませんでした。"
    "ネットワークとデータベースサーバーの状態を確認してから、もう一度お試しください（送信は行っていません）。";

// The code of a refusal because the team's database cannot be reached: the screens show a
// banner while requests get it.
inline constexpr const char* TEAM_DATABASE_UNREACHABLE_CODE = "storage.team_unreachable";

struct StorageFailure {
  int status;        // of an HTTP refusal: 507 for a full disk, 503 otherwise
  std::string text;  // DISK_FULL_TEXT, STORAGE_READONLY_TEXT or TEAM_DATABASE_UNREACHABLE_TEXT
  std::string code = "";  // TEAM_DATABASE_UNREACHABLE_CODE, else empty
};

// Absent for every other failure.
std::optional<StorageFailure> storage_failure(const std::exception& e);

}  // namespace voramo
