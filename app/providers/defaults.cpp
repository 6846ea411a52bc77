#include "app/providers/gbizinfo.h"
#include "app/providers/nta_bulk.h"
#include "app/providers/provider.h"

namespace voramo::providers {

// The order here is the order of the listing: the default source first.
void register_default_providers() {
  register_provider(std::make_shared<NtaBulkProvider>());
  register_provider(std::make_shared<GbizinfoProvider>());
}

}  // namespace voramo::providers
