// The reading side of an IMAP session, apart from the socket, for the fuzz targets. Other units
// use platform/imap.h.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/imap.h"

namespace voramo::imap::detail {

// Called when `buffer` must hold at least `need` bytes; appends what arrives or throws Error.
using FillFn = std::function<void(std::string& buffer, size_t need)>;

// Reads from `buffer` (topped up by `fill`) up to the reply tagged `tag`; what follows stays in
// `buffer`. `command` is the command sent ("LOGOUT" expects a BYE). Throws Error.
Reply read_reply(std::string& buffer, const FillFn& fill, const std::string& tag, const std::string& command);

// What the replies to UID SEARCH, UID FETCH (BODY.PEEK[]) and UID FETCH (FLAGS) carry.
std::vector<uint32_t> search_uids(const Reply& r);
std::string fetched_mail(const Reply& r, uint32_t uid);
// The first literal of each FETCH line with the line's UID (body sections of a multi-mail fetch).
Fetched fetched_mails(const Reply& r);
// UIDVALIDITY, UIDNEXT and EXISTS of the answer to EXAMINE.
FolderStatus folder_status(const Reply& r);
std::vector<std::string> flag_list(const Reply& r);

}  // namespace voramo::imap::detail
