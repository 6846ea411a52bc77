// The user's own completion of a stored company: the few contact fields a person may type in,
// checked before anything is written, and the company judged again afterwards.
#pragma once
#include <string>
#include <vector>

#include "app/base/models.h"
#include "app/base/validation.h"

namespace voramo::company_edit {

// The members a change may carry, in the order they are shown.
extern const std::vector<std::string> EDITABLE;

// One fault per unusable member of `changes`, located as ["body", member]. A member given as
// null or empty text clears the field.
validation::Faults check(const Json& changes);

// Lays checked changes over `c` (trimmed; empty clears), judges it again and writes it with an
// audit entry "company.update". Returns the names of the fields whose value changed.
std::vector<std::string> apply(models::Session& s, models::Company& c, const Json& changes);

// Judges the company afresh (suppression, duplicates, its address and site) and stores the
// status, the reasons and, where none was decided or nothing was reachable, the verdict's method.
void rejudge(models::Session& s, models::Company& c, const models::Company* before = nullptr);

}  // namespace voramo::company_edit
