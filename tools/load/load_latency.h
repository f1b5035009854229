// Login times as a histogram of buckets 5 % wide from 1 µs: each worker
// counts its logins, the coordinator adds the counts up and reads
// quantiles (within 5 %) without keeping every sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>

namespace korvel {

inline int LatencyBucket(int64_t ns) {
  if (ns < 1000) return 0;
  return static_cast<int>(std::log(static_cast<double>(ns) / 1000.0) / std::log(1.05));
}

// The upper edge of a bucket, in milliseconds.
inline double LatencyBucketMs(int bucket) { return 1e-3 * std::pow(1.05, bucket + 1); }

// The q-quantile (0..1) of the counted times in milliseconds; 0 without any.
inline double LatencyQuantileMs(const std::map<int, uint64_t>& buckets, double q) {
  uint64_t total = 0;
  for (const auto& [b, n] : buckets) total += n;
  if (total == 0) return 0;
  const double want = q * static_cast<double>(total);
  uint64_t seen = 0;
  for (const auto& [b, n] : buckets) {
    seen += n;
    if (static_cast<double>(seen) >= want) return LatencyBucketMs(b);
  }
  return LatencyBucketMs(buckets.rbegin()->first);
}

}  // namespace korvel
