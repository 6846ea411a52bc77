// The stored companies as the screens ask for them: a filtered page of the list, a search run's
// page of results, an import of records, a deletion that keeps every company with a send on
// record, the selection of an export, and the counts shown beside a company or in the first-run
// checklist. Functions that write add their audit entry and leave the commit to the caller.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/models.h"
#include "app/sources/provider.h"

namespace voramo::directory {

struct ListFilter {
  std::string q;              // in the name or the corporate number
  std::string prefecture;
  std::string safety_status;  // the stored text ("送信可", ...)
  std::optional<bool> has_email;
  long long offset = 0;
  long long limit = 100;
};

struct Page {
  long long total = 0;  // every matching company
  std::vector<models::Company> companies;  // newest first
};

Page list(models::Session& s, const ListFilter& filter);

struct SearchPage {
  long long total = 0;
  std::vector<std::pair<models::Company, models::OptText>> results;  // with each result's match reason
};

// A search run's results in rank order.
SearchPage search_results(models::Session& s, long long search_run_id, long long offset, long long limit);

// Marks a running search as asked to stop (its job writes the end when it has let go).
void request_search_stop(models::Session& s, long long search_run_id);

struct ImportOutcome {
  long long imported = 0;  // companies that did not exist before
  long long updated = 0;
};

// Merges every record and judges each company with the current suppression list.
ImportOutcome import_records(models::Session& s, const std::vector<providers::CompanyRecord>& records,
                             const std::vector<std::string>& messages);

struct Kept {
  long long id = 0;
  std::string name, reason;
};

struct Removal {
  long long deleted = 0;
  std::vector<Kept> kept;  // companies with a send on record stay
};

// Companies by id and/or whose name, mail address, website or memo contains `keyword`. With
// `preview`, nothing is deleted or audited: the counts say what the deletion would do.
Removal remove(models::Session& s, const std::vector<long long>& ids, const std::string& keyword, bool preview = false);

// The companies of the ids in id order; every company when `ids` is empty.
std::vector<models::Company> by_ids(models::Session& s, const std::vector<long long>& ids);

struct Counts {
  long long history = 0;     // send results of any kind
  long long real_sends = 0;  // real sends that went out or may have
  long long searches = 0;    // search runs that found it
};
Counts counts_of(models::Session& s, long long company_id);

struct Readiness {
  bool companies = false;  // any company stored
  bool reachable = false;  // any company with a website, mail address or form
  bool reviewed = false;   // a message was previewed or a test run made
};
Readiness readiness(models::Session& s);

}  // namespace voramo::directory
