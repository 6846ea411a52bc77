// The two paths of this checkout and build, given to this unit alone by the build.
#include "support/test_support.h"

namespace voramo::testing {

const std::filesystem::path& tests_dir() {
  static const std::filesystem::path dir(VORAMO_TESTS_DIR);
  return dir;
}

const std::string& server_bin() {
  static const std::string bin(VORAMO_SERVER_BIN);
  return bin;
}

}  // namespace voramo::testing
