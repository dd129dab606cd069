/*
 * Hands the library's name and version string to the caller's callback.
 */
#include "utilities/utilities.h"

extern "C" void Utilities_ReportVersion(void *user, Utilities_VersionFunc func) {
  if (func) func(user, "Utilities", "v2.2019.6.3");
}
