/*
 * Answers the business calendar's non-working days and the list of reason codes; the days come
 * from the stored calendar and the working days of the stored rate settings.
 */
#include "app/api/calendar.h"

#include "app/base/app_settings.h"
#include "app/rules/business_calendar.h"
#include "app/rules/limits.h"
#include "app/api/settings.h"
#include "app/base/models.h"
#include "app/base/reason_codes.h"

namespace voramo::api {

Reply non_working_days(Request& r) {
  // days defaults to 10 and is bounded to 1 through 3660.
  const long long days = query::integer(r, "days", 10, 1, 3660);
  auto s = models::session_scope();
  // A damaged limits section is refused by every send; the calendar still shows the default week.
  const auto app = app_settings::load(s);
  const calendar::CalendarConfig& cfg = app.calendar;
  const safety::RateConfig& rate = app.rate;
  // Without a from parameter the range starts at the calendar's today; a non-empty value must
  // parse as a date or the request gets 400.
  calendar::Date from = calendar::today(cfg);
  const std::string raw = text::trim(query::textual(r, "from"));
  if (!raw.empty()) {
    const auto parsed = calendar::parse_date(raw);
    if (!parsed) _err(400, "from の形式が不正です（YYYY-MM-DD）");
    from = *parsed;
  }
  Json list = Json::array();
  // The working-day set comes from the rate settings, everything else from the calendar
  // configuration.
  for (const auto& d : calendar::non_working_days(from, static_cast<int>(days), rate.working_days, cfg)) {
    Json day = Json::object();
    day["date"] = calendar::date_text(d.date);
    day["reason"] = d.reason;
    list.push_back(std::move(day));
  }
  return Reply::json(Json{{"days", std::move(list)}});
}

Reply reason_codes(Request&) {
  Json list = Json::array();
  // Each reason code in the order reasons::all gives, with its label.
  for (const auto& c : reasons::all()) list.push_back(Json{{"code", c.code}, {"label", c.label}});
  return Reply::json(Json{{"codes", std::move(list)}});
}

}  // namespace voramo::api
