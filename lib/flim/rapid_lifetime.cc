#include "lib/flim/rapid_lifetime.h"

#include <cmath>

namespace nimbrel::flim {

double EarlyBackground(const double* histogram, uint64_t bins, double rise_start) {
  if (!(rise_start >= 1.0)) return 0.0;
  const uint64_t early = std::fmin(std::floor(rise_start), static_cast<double>(bins));
  if (early == 0) return 0.0;
  double sum = 0.0;
  for (uint64_t i = 0; i < early; ++i) sum += histogram[i];
  return sum / static_cast<double>(early);
}

double RapidLifetime(const double* histogram, uint64_t bins, double tail_start, double background,
                     double fallback) {
  const uint64_t start = tail_start <= 0.0 ? 0 : static_cast<uint64_t>(std::ceil(tail_start));
  if (start >= bins) return fallback;
  const uint64_t width = (bins - start) / 2;
  if (width == 0) return fallback;
  double first = 0.0, second = 0.0;
  for (uint64_t i = start; i < start + width; ++i) first += histogram[i] - background;
  for (uint64_t i = start + width; i < start + 2 * width; ++i) second += histogram[i] - background;
  if (!(second > 0.0) || !(first > second)) return fallback;
  return static_cast<double>(width) / std::log(first / second);
}

}  // namespace nimbrel::flim
