// The suppression (do-not-contact) list: list, add, delete, CSV import and export.
#pragma once
#include "app/api/frame.h"

namespace voramo::api {

Reply list_suppression(Request& r);
Reply add_suppression(Request& r);
Reply delete_suppression(Request& r);
Reply import_suppression(Request& r);
Reply export_suppression(Request& r);

}  // namespace voramo::api
