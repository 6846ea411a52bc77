// The campaign runner: one background thread per run of a campaign. Target by target it checks
// the company again, writes a missing message, delivers it by mail or contact form with retries,
// records every attempt and waits between real sends; it stops on a stop request, the emergency
// stop, a limit, or too many failures in a row. Real deliveries go through the send journal.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded.h"

namespace voramo::models {
class Session;
}

namespace voramo::runner {

inline const std::vector<std::string> MODES = {"dry_run", "approval", "auto"};

class CampaignRunner : public std::enable_shared_from_this<CampaignRunner> {
 public:
  CampaignRunner(long long campaign_id, long long run_id);

  long long campaign_id() const { return campaign_id_; }
  long long run_id() const { return run_id_; }

  // Runs `run` on a thread "campaign-{id}" that never keeps the process alive.
  void start();
  // The whole run on the calling thread; never throws (failures end up in the run's row).
  void run();
  // True from start() until run() has written the run's end.
  bool alive() const { return alive_.load(); }
  // Safe from any thread; noticed at the next target or attempt, or within 0.5 s of a wait.
  void stop() { stop_event_.store(true); }
  bool should_stop() const;

  // The end of a run whose row could not be written because the database took no writes (a
  // full disk, a read-only file system): what the API shows until the row has it. The runner
  // keeps trying to write it, no longer alive, until the database takes it or the process ends.
  struct End {
    std::string status, message, finished_at, reason_code;
  };
  std::optional<End> unrecorded_end() const;

  // ---- process-wide state, shared by every runner ----
  // Puts the runner under its campaign id, replacing an earlier one (entries are never removed).
  static void register_runner(std::shared_ptr<CampaignRunner> runner);
  static std::shared_ptr<CampaignRunner> get(long long campaign_id);
  // Sets every registered runner's stop flag; the number of registry entries, finished runners
  // included.
  static int stop_runners();
  // Stores the emergency stop (in a session of its own) and stops every runner: stop_runners().
  static int stop_all();
  // Clears the stored emergency stop (in a session of its own).
  static void clear_emergency();
  // The stored emergency stop, read now.
  static bool emergency_stopped();
  // Registered runners still working.
  static std::vector<std::shared_ptr<CampaignRunner>> alive_runners();

 private:
  // Writes the run's end (and "stopped" into its campaign unless a newer run has taken it
  // over); false when the database refused.
  bool record_end(models::Session& s, const End& end, bool only_if_running = false);

  const long long campaign_id_;
  const long long run_id_;
  std::atomic<bool> stop_event_{false};
  std::atomic<bool> alive_{false};
  Guarded<std::optional<End>> unrecorded_end_;
};

}  // namespace voramo::runner
