// One check of the mailbox: each folder is read from where the last check stopped, by UID
// (RFC 3501: UIDs only grow while the folder's UIDVALIDITY stays the same), so a mail the user
// has already read is seen as well, and no mail is processed twice. When the UIDVALIDITY
// changed (the folder was recreated, the server rebuilt its index) or on the first check, the
// recent days are read by date instead and what is already recorded is passed over by its
// Message-ID. The folder is opened with EXAMINE and mails are fetched with BODY.PEEK: no flag
// of the user's mailbox ever changes.
#include <algorithm>

#include "app/base/config.h"
#include "app/base/app_settings.h"
#include "app/base/logging.h"
#include "app/base/models.h"
#include "app/inbox/autoresponder.h"
#include "app/inbox/inbox.h"
#include "app/inbox/send_index.h"
#include "platform/imap.h"
#include "platform/text.h"

namespace voramo::inbox {

namespace {

const logging::Logger& log() { return logging::get_logger("inbox"); }

// Mails fetched per command, and the most of one mail that is read (a huge attachment is cut
// off; the text a person wrote comes first).
constexpr size_t BATCH = 25;
constexpr size_t MAX_MAIL_BYTES = 2 * 1024 * 1024;

std::string mailbox_key(const autoresponder::MailboxConfig& c, const std::string& folder) {
  return text::lower(c.username) + "@" + text::lower(c.host) + ":" + std::to_string(c.port) + "/" + folder;
}

std::optional<models::MailboxFolder> stored_state(const std::string& key) {
  auto s = models::session_scope();
  return models::first<models::MailboxFolder>(s, "WHERE mailbox = ?", {key});
}

// The Message-IDs already recorded, among those given.
std::vector<uint32_t> unrecorded(const imap::Fetched& ids) {
  auto s = models::session_scope();
  std::vector<uint32_t> out;
  for (const auto& [uid, field] : ids) {
    const size_t colon = field.find(':');
    const std::string id = text::trim(mail::decode_header(colon == std::string::npos ? "" : field.substr(colon + 1)));
    if (!id.empty() && s.count("SELECT COUNT(*) FROM inbox_events WHERE source_message_id = ?", {id}) > 0) continue;
    out.push_back(uid);
  }
  return out;
}

struct FolderPlan {
  std::vector<uint32_t> uids;  // to read in this check, oldest first
  long long remaining = 0;
  std::string mode;            // "incremental" or "window"
  uint32_t last_uid_when_done = 0;  // where the folder stands once these are read
};

FolderPlan plan(imap::Session& session, const imap::FolderStatus& st, const std::optional<models::MailboxFolder>& state,
                const CheckOptions& o) {
  FolderPlan p;
  const uint32_t highest_known = st.uidnext > 0 ? st.uidnext - 1 : 0;
  std::vector<uint32_t> uids;
  const bool same_folder = state && st.uidvalidity != 0 && state->uidvalidity &&
                           static_cast<uint32_t>(*state->uidvalidity) == st.uidvalidity;
  if (same_folder) {
    p.mode = "incremental";
    const uint32_t last = static_cast<uint32_t>(state->last_uid.value_or(0));
    // "n:*" always names the last mail, even below n: keep only the new ones.
    for (uint32_t uid : session.uid_search("UID " + std::to_string(last + 1) + ":*"))
      if (uid > last) uids.push_back(uid);
    p.last_uid_when_done = std::max(last, highest_known);
  } else {
    p.mode = "window";
    const std::string since = clock::db_time(clock::utcnow() - std::chrono::hours(24 * o.window_days));
    std::vector<uint32_t> found = session.uid_search("SINCE " + imap::search_date(since));
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); i += 200) {
      const std::vector<uint32_t> part(found.begin() + static_cast<long>(i),
                                       found.begin() + static_cast<long>(std::min(found.size(), i + 200)));
      const auto fresh = unrecorded(session.fetch_message_ids(part));
      uids.insert(uids.end(), fresh.begin(), fresh.end());
    }
    p.last_uid_when_done = highest_known;
  }
  std::sort(uids.begin(), uids.end());
  if (uids.size() > o.limit) {
    p.remaining = static_cast<long long>(uids.size() - o.limit);
    uids.resize(o.limit);
    p.last_uid_when_done = 0;  // the next check goes on from the last one read
  }
  p.uids = std::move(uids);
  return p;
}

Json folder_line(const std::string& folder, const std::string& mode, long long read, long long remaining,
                 const std::string& error) {
  Json f = Json::object();
  f["folder"] = folder;
  f["mode"] = mode;
  f["read"] = read;
  f["remaining"] = remaining;
  f["error"] = error;
  return f;
}

void read_folder(imap::Session& session, const autoresponder::MailboxConfig& config, const std::string& folder,
                 bool primary, const CheckOptions& o, CheckResult& result) {
  const auto st = session.examine_status(folder);
  if (!st) {
    const std::string error = "フォルダ「" + folder + "」を開けませんでした";
    if (primary) result.error = error;
    result.folders.push_back(folder_line(folder, "", 0, 0, error));
    return;
  }
  const std::string key = mailbox_key(config, folder);
  const auto state = stored_state(key);
  const FolderPlan p = plan(session, *st, state, o);
  if (p.mode == "window" && state)
    log().info("フォルダ「%s」の UIDVALIDITY が変わりました（%s → %s）。直近%s日分を確認し直します", folder,
               state->uidvalidity.value_or(0), st->uidvalidity, o.window_days);

  ProcessOptions po = o.process;
  long long read = 0;
  for (size_t i = 0; i < p.uids.size(); i += BATCH) {
    const std::vector<uint32_t> part(p.uids.begin() + static_cast<long>(i),
                                     p.uids.begin() + static_cast<long>(std::min(p.uids.size(), i + BATCH)));
    std::vector<Received> mails;
    for (auto& [uid, raw] : session.fetch_peek_many(part, MAX_MAIL_BYTES)) {
      if (raw.empty()) continue;
      mails.push_back(Received{mail::parse(raw), folder, uid});
    }
    read += static_cast<long long>(mails.size());
    const bool last_batch = i + BATCH >= p.uids.size();
    FolderProgress progress{key, st->uidvalidity, part.back()};
    if (last_batch) progress.last_uid = std::max(part.back(), p.last_uid_when_done);
    process_batch(mails, progress, po, result);
  }
  if (p.uids.empty()) {
    // Nothing new: remember where the folder stands (its UIDVALIDITY above all).
    const uint32_t last = std::max<uint32_t>(p.last_uid_when_done, state ? static_cast<uint32_t>(state->last_uid.value_or(0)) : 0);
    process_batch({}, FolderProgress{key, st->uidvalidity, p.mode == "incremental" ? last : p.last_uid_when_done}, po, result);
  }
  result.remaining += p.remaining;
  result.folders.push_back(folder_line(folder, p.mode, read, p.remaining, ""));
}

std::vector<std::string> folders_of(const autoresponder::MailboxConfig& config, const CheckOptions& o) {
  std::vector<std::string> out = {config.folder.empty() ? std::string("INBOX") : config.folder};
  for (const auto& f : o.extra_folders) {
    const std::string t = text::trim(f);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

}  // namespace

CheckOptions check_options(const Json& doc) {
  CheckOptions o;
  const Json section = doc.is_object() && doc.contains("inbox_check") && doc["inbox_check"].is_object() ? doc["inbox_check"] : Json::object();
  const std::string extra = json::get_string(section, "extra_folder");
  if (!text::trim(extra).empty()) o.extra_folders.push_back(text::trim(extra));
  return o;
}

CheckResult check_mailbox(const CheckOptions& o) {
  CheckResult result;
  const auto mailbox = autoresponder::load_mailbox_config();
  if (!mailbox.configured()) {
    result.error = "受信メールの設定が不足しています: " + text::join(mailbox.missing(), ", ");
    return result;
  }
  try {
    imap::Session session(mailbox.imap_options());  // logs out when it goes, whatever happened
    CheckOptions with_index = o;
    {
      auto s = models::session_scope();
      with_index.process.index = std::make_shared<const SendIndex>(s, REPLY_WINDOW_DAYS);
    }
    const auto folders = folders_of(mailbox, o);
    for (size_t i = 0; i < folders.size(); ++i) {
      read_folder(session, mailbox, folders[i], i == 0, with_index, result);
      if (!result.error.empty()) break;
    }
    session.logout();
  } catch (const imap::Error& e) {
    log().warning("IMAP取得に失敗: %s", e.kind());
    result.error = "受信メールを取得できませんでした: " + e.kind();
    result.error_kind = e.kind();
    return result;  // nothing was read or changed
  }
  audit_check(result);
  return result;
}

CheckResult check_mailbox() {
  Json doc;
  {
    auto s = models::session_scope();
    doc = app_settings::load(s).document;
  }
  return check_mailbox(check_options(doc));
}

}  // namespace voramo::inbox
