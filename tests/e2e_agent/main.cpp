#include <cstdlib>

#include "platform/linux/app/application_main.h"

// The agent as the end-to-end tests run it: the product's run, with sysfs at
// $KELVORAN_TIMESTAMP_SYSFS_ROOT so that each private session has a serial number of its own, or
// none. The product's executable takes no such setting from its environment.
int main(int argc, char** argv) {
  KELVORAN_Timestamp::RunSettings settings;
  if (const char* root = std::getenv("KELVORAN_TIMESTAMP_SYSFS_ROOT");
      root != nullptr && root[0] != '\0') {
    settings.sysfsRoot = root;
  }
  return KELVORAN_Timestamp::applicationMain(argc, argv, settings);
}
