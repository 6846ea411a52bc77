// The website reader logs and reads settings: keep this program's files in a folder of its own.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

class EnrichEnvironment : public ::testing::Environment {
 public:
  EnrichEnvironment()
      : env_({{"KELVARO_DATA_DIR", (dir_.path() / "data").string()},
              {"KELVARO_LOG_DIR", (dir_.path() / "logs").string()},
              {"KELVARO_EVIDENCE_DIR", (dir_.path() / "evidence").string()},
              {"HTTP_USER_AGENT", "VoramoBot/1.0 (+contact: sales@example.jp)"},
              {"HTTP_TIMEOUT", "5"}}) {}

 private:
  voramo::testing::TempDir dir_;
  voramo::testing::ScopedEnv env_;
};

// Registered before main() so the settings are read with these values.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new EnrichEnvironment);

}  // namespace
