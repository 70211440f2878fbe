/*
 * Each helper either returns a value the record can hold or calls refuseLayer, which throws, so
 * translators use results without further checks.
 */
#include "layer_fields.h"

#include <cstring>

#include "caffe.pb.h"
#include "import_error.h"
#include "lookups.h"

// At most 255 bytes fit with the terminator: "abc" writes 3 bytes and a NUL at index 3, and a
// 256-byte name is refused.
void copyName(char (&field)[kNameSize], const std::string& value, const char* layerName,
              const char* role) {
  if (value.size() >= static_cast<size_t>(kNameSize))
    refuseLayer(layerName, "its %s name is %zu bytes long; names must be shorter than %d bytes",
                role, value.size(), kNameSize);
  memcpy(field, value.data(), value.size());
  field[value.size()] = '\0';
}

// Index 0 gets a message without a number; any other k names the missing index.
const std::string& requireBottom(const caffe::LayerParameter& layer, int k) {
  if (layer.bottom_size() <= k) {
    if (k == 0) refuseLayer(layer.name().c_str(), "it has no bottom");
    refuseLayer(layer.name().c_str(), "it has no bottom %d", k);
  }
  return layer.bottom(k);
}

const std::string& requireTop(const caffe::LayerParameter& layer, int k) {
  if (layer.top_size() <= k) {
    if (k == 0) refuseLayer(layer.name().c_str(), "it has no top");
    refuseLayer(layer.name().c_str(), "it has no top %d", k);
  }
  return layer.top(k);
}

// The message counts values from 1: asking for k = 1 when one value is present prints "holds 1 ...
// value 2 is needed".
int32_t requireFlLayerIn(const caffe::LayerParameter& layer, int k) {
  const caffe::QuantizationParameter& quant = layer.quantization_param();
  if (quant.fl_layer_in_size() <= k)
    refuseLayer(layer.name().c_str(),
                "quantization_param holds %d fl_layer_in value(s); value %d is needed",
                quant.fl_layer_in_size(), k + 1);
  return quant.fl_layer_in(k);
}

// 2147483647 is kept, and 2147483648 is refused.
int32_t settingValue(uint32_t value, const char* layerName, const char* setting) {
  if (value > static_cast<uint32_t>(INT32_MAX))
    refuseLayer(layerName, "%s %u is 2^31 or more", setting, value);
  return static_cast<int32_t>(value);
}

int32_t checkedInt32(int64_t value, const char* layerName, const char* what) {
  if (value < INT32_MIN || value > INT32_MAX)
    refuseLayer(layerName, "%s %lld is beyond the 32-bit range", what,
                static_cast<long long>(value));
  return static_cast<int32_t>(value);
}

// The sign is checked first so that a negative value gets its own message rather than a range
// message.
int32_t checkedDimension(int64_t value, const char* layerName, const char* what) {
  if (value < 0)
    refuseLayer(layerName, "%s %lld is negative", what, static_cast<long long>(value));
  return checkedInt32(value, layerName, what);
}

// Starts from 1, so an empty list gives 1 and any zero factor gives 0. Each step checks the
// running product: {1, 64, 3, 3} gives 576.
int64_t macProduct(std::initializer_list<int64_t> factors, const char* layerName) {
  int64_t product = 1;
  for (int64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product))
      refuseLayer(layerName, "its multiply-accumulate count is beyond the 64-bit range");
  }
  return product;
}

ImportLayer& takeSlot(ImportLayer* layerTable, int32_t layerIndex, const char* layerName) {
  if (layerIndex >= kMaxSlots)
    refuseLayer(layerName, "the layer table is full (%d slots)", kMaxSlots);
  return layerTable[layerIndex];
}

// The output's buffer id is the current dataIndex. The input descriptor is copied from the
// producer. Because the search covers only slots below layerIndex, a layer whose bottom and top
// share a name links to the earlier producer, not to itself.
void linkSingleInput(ImportLayer* layerTable, int32_t layerIndex, int32_t dataIndex,
                     const caffe::LayerParameter& layer, int32_t layerType) {
  const char* layerName = layer.name().c_str();
  ImportLayer& slot = takeSlot(layerTable, layerIndex, layerName);
  slot.layerType = layerType;
  slot.outputCount = 1;
  copyName(slot.outputNames[0], requireTop(layer, 0), layerName, "top");
  slot.outputs[0].dataId = dataIndex;
  slot.inputCount = 1;
  copyName(slot.inputNames[0], requireBottom(layer, 0), layerName, "bottom");
  if (lookupProducedBuffer(&slot.inputs[0], layerTable, layerIndex, slot.inputNames[0]) != 0)
    missingInput(slot.inputNames[0]);
}
