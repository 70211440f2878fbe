/*
 * Searching slots backward makes the most recent producer of a name win, so layers that reuse a
 * buffer name link to its latest writer. Model layers are matched by the first forward exact name
 * match.
 */
#include "lookups.h"

#include <cstring>

#include "caffe.pb.h"

namespace {

// The producing slot and the index of its matching output; both are -1 when none matches.
struct Match {
  int32_t slot;
  int32_t output;
};

Match findProducer(const ImportLayer* layerTable, int32_t current, const char* name) {
  for (int32_t slot = current - 1; slot >= 0; --slot) {
    const ImportLayer& layer = layerTable[slot];
    // Slots never hold more outputs than they have room for; the bound keeps
    // the search inside the record whatever a count says.
    for (int32_t k = 0; k < layer.outputCount && k < kMaxBuffers; ++k) {
      if (strcmp(layer.outputNames[k], name) == 0) return {slot, k};
    }
  }
  return {-1, -1};
}

// Returns 0 both when no producer exists and when it does not match, so callers cannot tell these
// apart. Returns 1 only for exactly one output of the given type.
int32_t producerIsSingleOutput(const ImportLayer* layerTable, int32_t current, const char* name,
                               int32_t layerType) {
  Match m = findProducer(layerTable, current, name);
  if (m.slot < 0) return 0;
  const ImportLayer& producer = layerTable[m.slot];
  return producer.outputCount == 1 && producer.layerType == layerType ? 1 : 0;
}

}  // namespace

// On success the producer's whole descriptor is copied. On -1, desc is left untouched.
int32_t lookupProducedBuffer(BufferDesc* desc, const ImportLayer* layerTable, int32_t current,
                             const char* name) {
  Match m = findProducer(layerTable, current, name);
  if (m.slot < 0) return -1;
  *desc = layerTable[m.slot].outputs[m.output];
  return 0;
}

int32_t producerIsSingleOutputConvolution(const ImportLayer* layerTable, int32_t current,
                                          const char* name) {
  return producerIsSingleOutput(layerTable, current, name, ZARN_ConvolutionLayer);
}

int32_t producerIsSingleOutputEltwise(const ImportLayer* layerTable, int32_t current,
                                      const char* name) {
  return producerIsSingleOutput(layerTable, current, name, ZARN_EltWiseLayer);
}

int32_t producerIsSingleOutputInnerProduct(const ImportLayer* layerTable, int32_t current,
                                           const char* name) {
  return producerIsSingleOutput(layerTable, current, name, ZARN_InnerProductLayer);
}

int32_t findProducerSlot(const ImportLayer* layerTable, int32_t current, const char* name) {
  return findProducer(layerTable, current, name).slot;
}

// -1 is the "no trained layer" value that appendBlock accepts, so a missing model layer leads to
// the pseudo-random fill.
int32_t findModelLayer(const char* name, const caffe::NetParameter& model) {
  const int32_t layerCount = model.layer_size();
  for (int32_t i = 0; i < layerCount; ++i) {
    if (model.layer(i).name() == name) return i;
  }
  return -1;
}
