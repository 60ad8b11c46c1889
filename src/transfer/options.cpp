/*
 * Pure arithmetic on sizes and options, in which the 5 MiB floor serves both the part size and the
 * copy decision.
 */
#include "transfer/options.h"

namespace rerizad {

uint64_t AtLeastMinPart(uint64_t chosen) { return chosen < kMinPartSize ? kMinPartSize : chosen; }

uint64_t PartSizeFor(uint64_t size, uint64_t chosen) {
  uint64_t part = AtLeastMinPart(chosen);
  // Rounded up, so one byte over 10000 parts of 16 MiB needs more than 16 MiB and gets 17.
  const uint64_t needed = (size + kMaxParts - 1) / kMaxParts;
  if (part < needed) part = (needed + kMiB - 1) / kMiB * kMiB;
  return part;
}

bool UploadsInParts(uint64_t size, const TransferOptions& options) {
  return size > kMaxSinglePut || (options.jobs > 1 && size >= kPartsFrom);
}

bool CopiesInParts(uint64_t size, const TransferOptions& options) {
  return size > kMaxSinglePut ||
         (options.copy_in_parts && size > AtLeastMinPart(options.part_size));
}

}  // namespace rerizad
