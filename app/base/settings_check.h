// Range checks of the application settings the user types in section 10. A value outside its
// range is refused with the field's Japanese name and the allowed range, so that nonsense such
// as a negative daily limit or an hour window of 25-3 never reaches the stored document.
#pragma once
#include "app/base/validation.h"
#include "platform/json.h"

namespace voramo::settings_check {

// One fault per refused member of `incoming` (the members of a settings change), located as
// ["body", "settings", member...]. Members not given are not checked.
validation::Faults check_app_settings(const Json& incoming);

}  // namespace voramo::settings_check
