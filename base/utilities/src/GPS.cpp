#include "utilities/Conversions.h"

#include <cmath>

namespace {
// The producer's constants, kept as they are so that distances match the devices' own.
constexpr double kEarthRadius = 6371229.0;
constexpr double kPi = 3.1415926535898;
}  // namespace

extern "C" double GPS_GetDistance(double lat1, double lon1, double lat2, double lon2) {
  double dx = std::cos((lat1 + lat2) / 2 * kPi / 180) * (lon2 - lon1) * kPi * kEarthRadius / 180;
  double dy = (lat2 - lat1) * kPi * kEarthRadius / 180;
  return std::sqrt(dx * dx + dy * dy);
}
