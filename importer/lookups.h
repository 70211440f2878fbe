#pragma once
// Linking buffer names to the slots that produce them, and layer names to the
// trained model. Slot searches visit slots current-1 down to 0 and, in each,
// its outputs in order; the first exact name match decides.

#include <cstdint>

#include "records.h"

namespace caffe {
class NetParameter;
}

int32_t lookupProducedBuffer(BufferDesc* desc, const ImportLayer* layerTable, int32_t current,
                             const char* name);
int32_t producerIsSingleOutputConvolution(const ImportLayer* layerTable, int32_t current,
                                          const char* name);
int32_t producerIsSingleOutputEltwise(const ImportLayer* layerTable, int32_t current,
                                      const char* name);
int32_t producerIsSingleOutputInnerProduct(const ImportLayer* layerTable, int32_t current,
                                           const char* name);
int32_t findProducerSlot(const ImportLayer* layerTable, int32_t current, const char* name);

int32_t findModelLayer(const char* name, const caffe::NetParameter& model);
