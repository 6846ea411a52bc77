// Reference data, company searches and the stored companies: list, import, export, delete.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply get_refdata(Request& r);
Reply start_search(Request& r);
Reply search_state(Request& r);
Reply stop_search(Request& r);
Reply list_companies(Request& r);
Reply import_companies(Request& r);
Reply delete_companies(Request& r);
Reply export_companies(Request& r);

// The search request stored with a run: every member in its fixed order, ", " and ": " between.
std::string search_params_json(const Json& request);

}  // namespace voramo::api
