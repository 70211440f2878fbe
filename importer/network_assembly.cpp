/*
 * Builds the network record from the layer table. Kept (non-Split) slots are counted and refused
 * when too many, before any row is printed. Each kept slot is then copied into consecutive entries
 * while its row is printed and its count summed. Last comes an output data layer listing every
 * buffer produced by a non-data entry that no entry reads. Entry indices close the gaps left by
 * dropped Split slots, while buffer ids are copied unchanged.
 */
#include "network_assembly.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "import_error.h"
#include "output_files.h"

namespace {

// The first column is the slot index, so it skips over Split slots. Input columns are padded to
// eight with "x"; a data slot's inputCount of -1 prints none of its own and eight pads.
void printRow(int32_t slotIndex, const ImportLayer& slot, const NetworkLayer& entry) {
  printf("%3d, %-30s, %-30s", slotIndex, layerTypeNames[slot.layerType], slot.name);
  printf("%3d, %3d ,%3d , ", entry.processingFlag, slot.inputCount, slot.outputCount);
  for (int32_t k = 0; k < slot.inputCount; ++k) printf("%3d ,", slot.inputs[k].dataId);
  for (int32_t column = std::max(slot.inputCount, 0); column < 8; ++column) printf("  x ,");
  printf("%3d ,", slot.outputs[0].dataId);
  for (int32_t d = 0; d < kMaxDims; ++d) printf("%5d ,", slot.inputs[0].dims[d]);
  for (int32_t d = 0; d < kMaxDims; ++d) printf("%5d ,", slot.outputs[0].dims[d]);
  printf("%10lld ,", static_cast<long long>(slot.macCount));
  printf("\n");
}

// Takes entry entryCount, right after the kept layers. Data entries are skipped, so a network
// input that nothing reads is not listed. For example, a layer writing buffer 5 that no entry
// reads gets buffer 5 listed here.
void appendOutputDataLayer(NetworkRecord& record, int32_t entryCount) {
  NetworkLayer& output = record.layers[entryCount];
  output.layerType = ZARN_DataLayer;
  output.inputCount = 0;
  output.outputCount = -1;
  output.layerGroup = 255;
  for (int32_t n = 0; n < entryCount; ++n) {
    const NetworkLayer& entry = record.layers[n];
    if (entry.layerType == ZARN_DataLayer) continue;
    for (int32_t k = 0; k < entry.outputCount && k < kMaxBuffers; ++k) {
      if (isBufferConsumed(entry.outputs[k].dataId, record, entryCount)) continue;
      if (output.inputCount == kMaxBuffers)
        refuseNetwork("it has more than %d final output buffers; the output data layer lists "
                      "at most %d",
                      kMaxBuffers, kMaxBuffers);
      output.inputs[output.inputCount++] = entry.outputs[k];
    }
  }
}

}  // namespace

// Only entries 0..count-1 are searched; the output data layer is not yet among them when it is
// being built.
int32_t isBufferConsumed(int32_t dataId, const NetworkRecord& record, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    const NetworkLayer& entry = record.layers[n];
    for (int32_t j = 0; j < entry.inputCount && j < kMaxBuffers; ++j) {
      if (entry.inputs[j].dataId == dataId) return 1;
    }
  }
  return 0;
}

int64_t assembleNetworkRecord(const ImportLayer* layerTable, int32_t layerIndex,
                              NetworkRecord& record) {
  // Refuse before printing anything: the record holds 255 layers besides
  // the output data layer.
  int32_t keptCount = 0;
  for (int32_t i = 0; i < layerIndex; ++i)
    if (layerTable[i].layerType != ZARN_SplitLayer) ++keptCount;
  if (keptCount > kMaxSlots - 1)
    refuseNetwork("it has %d layers; the network file holds at most %d besides the output "
                  "data layer",
                  keptCount, kMaxSlots - 1);

  record.formatWord1 = 1;
  record.formatWord2 = 2;
  record.formatWord3 = 1;
  record.formatWord4 = 1;

  int64_t macTotal = 0;
  int32_t entryCount = 0;
  for (int32_t i = 0; i < layerIndex; ++i) {
    const ImportLayer& slot = layerTable[i];
    if (slot.layerType == ZARN_SplitLayer) continue;
    NetworkLayer& entry = record.layers[entryCount];
    entry.layerType = slot.layerType;
    std::copy(std::begin(slot.params), std::end(slot.params), entry.params);
    entry.inputCount = slot.inputCount;
    entry.outputCount = slot.outputCount;
    // Data entries keep layerGroup as it was, zero after runImport's reset.
    if (slot.layerType == ZARN_DataLayer) {
      entry.processingFlag = 0;
    } else {
      entry.layerGroup = 1;
      entry.processingFlag = 1;
    }
    // A data slot's inputCount of -1 copies no inputs. Only the first output descriptor goes into
    // the entry.
    for (int32_t k = 0; k < slot.inputCount; ++k) entry.inputs[k] = slot.inputs[k];
    entry.outputs[0] = slot.outputs[0];
    printRow(i, slot, entry);
    if (__builtin_add_overflow(macTotal, slot.macCount, &macTotal))
      refuseNetwork("its total multiply-accumulate count is beyond the 64-bit range");
    ++entryCount;
  }
  appendOutputDataLayer(record, entryCount);
  // The extra entry is the output data layer.
  record.layerCount = entryCount + 1;
  return macTotal;
}

// For example, 2500000000 prints 2.5000, then 37.5000 @15 fps and 75.0000 @30 fps.
void printTotals(int64_t macTotal) {
  const float giga = static_cast<float>(macTotal) / 1e9f;
  printf("Total Giga Macs : %4.4f\n", static_cast<double>(giga));
  printf("Total Giga Macs : %4.4f @15 fps\n", static_cast<double>(giga * 15.0f));
  printf("Total Giga Macs : %4.4f @30 fps\n", static_cast<double>(giga * 30.0f));
}

int writeNetworkFile(const char* fileName, const NetworkRecord& record) {
  OutputFile netFile(fopen(fileName, "wb+"));
  if (!netFile) {
    printf("Could not open %s file for writing \n", fileName);
    return -1;
  }
  // The whole record goes out as one block of sizeof(NetworkRecord) bytes.
  writeChecked(netFile.get(), &record, sizeof(NetworkRecord));
  finishOutput(netFile);
  return 0;
}
