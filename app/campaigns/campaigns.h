// Campaigns: creation over chosen companies, approvals, edits of a target's message, and the
// start and stop of runs. Refusals are ApiError with their status and Japanese text; nothing of
// a refused request is stored.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "app/base/models.h"
#include "platform/json.h"

namespace voramo::campaigns {

struct Skipped {
  long long company_id;
  std::optional<std::string> name;  // absent for an id that names no company
  std::string reason;
  std::string code;  // reason code (reason_codes.h)
};

struct Created {
  models::Campaign campaign;
  long long added = 0;
  std::vector<Skipped> skipped;
};

// A validated creation body; `auto_send_enabled` from the application settings.
Created create(models::Session& s, const Json& body, bool auto_send_enabled);

// Throws 404 "キャンペーンが見つかりません".
models::Campaign require(models::Session& s, long long campaign_id);

// Every campaign, newest first.
std::vector<models::Campaign> list(models::Session& s);

// One campaign as its screen shows it: its targets in id order, each with its company (a target
// whose company was deleted gets an empty record with the id), and its runs newest first.
struct Detail {
  struct Target {
    models::CampaignTarget target;
    models::Company company;
  };
  std::vector<Target> targets;
  std::vector<models::Run> runs;
};
Detail detail(models::Session& s, long long campaign_id);

// One page of a campaign's targets, filtered; empty filters match everything. `name` matches a
// part of the company's name literally.
struct TargetQuery {
  std::string status, method, reason_code, name;
  long long offset = 0, limit = 50;
};
struct TargetPage {
  std::vector<Detail::Target> targets;
  long long total = 0;  // targets matching the filters, on every page
};
TargetPage target_page(models::Session& s, long long campaign_id, const TargetQuery& q);

// What the approval screen counts over all of a campaign's targets: approved, rejected, on their
// way out or gone (sending, sent), without a message yet, and the rest (waiting for a decision).
struct ApprovalCounts {
  long long approved = 0, rejected = 0, done = 0, unwritten = 0, pending = 0;
};
ApprovalCounts approval_counts(models::Session& s, long long campaign_id);

// The campaign's runs, newest first.
std::vector<models::Run> runs(models::Session& s, long long campaign_id);

// The campaign's latest attempts, newest first (what its progress shows as it runs).
std::vector<models::SendResult> latest_attempts(models::Session& s, long long campaign_id, int count);

// Number of the campaign's targets with the status, or with the channel.
long long count_with_status(models::Session& s, long long campaign_id, const std::string& status);
long long count_with_method(models::Session& s, long long campaign_id, const std::string& method);

// Target status -> number of targets, for one campaign.
std::vector<std::pair<std::string, long long>> status_counts(models::Session& s, long long campaign_id);

struct Approval {
  long long updated = 0;
  // Targets left as they were: an earlier send to their company was never confirmed, so they
  // are approved only with `confirm_duplicate_risk` (the company may receive the text twice).
  struct Held {
    long long target_id, company_id;
    std::string name;
  };
  std::vector<Held> needs_confirmation;
  // Rejected targets an approval of the whole campaign or of several cards passed over: a person's
  // 却下 is undone one card at a time.
  long long skipped_rejected = 0;
};

// Approves or rejects the campaign's targets (all when `target_ids` is empty). An approval fixes
// the target's destination (the company's address or form now).
Approval approve(models::Session& s, long long campaign_id, const std::vector<long long>& target_ids, bool approve,
                 const std::string& approved_by, bool confirm_duplicate_risk = false);

// Turns a test (dry_run) campaign into one sent after approval, keeping its texts, edits and
// approvals. Refused while a run of it is alive, and for a campaign that is not a test campaign.
models::Campaign to_approval(models::Session& s, long long campaign_id);

// A person's edit of a target's message: refused while it is being sent or once it was sent; an
// approved target needs approving again.
models::CampaignTarget edit_target(models::Session& s, long long campaign_id, long long target_id,
                                   const std::string& subject, const std::string& body);

// Starts a run: refused while the emergency stop is set or the campaign's runner is alive. The
// test and the registration of the new runner are one section, so two requests cannot start two
// runs. Creates and commits the run in `s`, then starts its runner. The run's id.
long long start_run(models::Session& s, long long campaign_id, const std::string& mode, bool dry_run);

// Sets the runner's stop flag and records the stop. Does not wait for the runner.
void stop(models::Session& s, long long campaign_id);
// The number of registered runners.
int emergency_stop(models::Session& s);
void clear_emergency(models::Session& s);

}  // namespace voramo::campaigns
