#pragma once
// Turning the working layer table into the ZARN network file.

#include <cstdint>

#include "records.h"

// 1 when any of entries 0..count-1 lists dataId among its inputs, else 0.
int32_t isBufferConsumed(int32_t dataId, const NetworkRecord& record, int32_t count);

// Fills the record from slots 0..layerIndex-1 (Split slots dropped), prints
// one table row per kept slot, appends the output data layer and returns the
// sum of the kept slots' multiply-accumulate counts.
int64_t assembleNetworkRecord(const ImportLayer* layerTable, int32_t layerIndex,
                              NetworkRecord& record);

// The three totals, in single precision.
void printTotals(int64_t macTotal);

// Returns 0, or -1 when the file cannot be created; a failed write, flush or
// close throws OutputFailure.
int writeNetworkFile(const char* fileName, const NetworkRecord& record);
