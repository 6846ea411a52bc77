// Test knobs of the campaign runner; not part of its interface.
#pragma once
#include <atomic>

namespace voramo::runner::detail {

// Every wait of the runner (interval, random part, back-off) is multiplied by this, so tests of
// retries and waits run in milliseconds. 1 in the product.
std::atomic<double>& time_scale();
// The per-operation limit handed to the form sender (milliseconds).
std::atomic<int>& form_timeout_ms();

}  // namespace voramo::runner::detail
