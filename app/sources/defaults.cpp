#include "app/sources/gbizinfo.h"
#include "app/sources/nta_bulk.h"
#include "app/sources/provider.h"

namespace voramo::providers {

// The order here is the order of the listing: the default source first.
void register_default_providers() {
  register_provider(std::make_shared<NtaBulkProvider>());
  register_provider(std::make_shared<GbizinfoProvider>());
}

}  // namespace voramo::providers
