// Test hooks of the decision section; not part of its interface.
#pragma once
#include <functional>

namespace voramo::journal::detail {

// Called on the sender's thread by `open` and `open_reply`: `entering` after the sender's own work
// is committed and before it waits for the section, `opened` once its row is committed, right
// before the delivery. Tests inject events there (a suppression entry, the emergency stop, a
// change of mode or address). Empty in the product; set only while no sender runs.
std::function<void()>& entering();
std::function<void()>& opened();

}  // namespace voramo::journal::detail
