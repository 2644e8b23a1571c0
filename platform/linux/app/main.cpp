/*
 * Runs applicationMain() with the default RunSettings and returns its exit status.
 */
#include "platform/linux/app/application_main.h"

int main(int argc, char** argv) {
  return KELVORAN_Timestamp::applicationMain(argc, argv);
}
