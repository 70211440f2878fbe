// "Concat", "Eltwise" and "Split": the layers with several inputs or outputs.

#include "caffe.pb.h"
#include "import_error.h"
#include "layer_fields.h"
#include "lookups.h"
#include "translators.h"

namespace {

// Header and inputs shared by Concat and Eltwise: one output named after
// top 0, every bottom linked in order (the first missing one ends the run).
ImportLayer& linkAllInputs(ImportLayer* layerTable, int32_t layerIndex, int32_t dataIndex,
                           const caffe::LayerParameter& layer, int32_t layerType) {
  const char* layerName = layer.name().c_str();
  ImportLayer& slot = takeSlot(layerTable, layerIndex, layerName);
  // The bottom count is refused before any name is copied, because inputNames and inputs hold only
  // kMaxBuffers (16) entries.
  if (layer.bottom_size() > kMaxBuffers)
    refuseLayer(layerName, "it has %d bottoms; at most %d are supported", layer.bottom_size(),
                kMaxBuffers);
  slot.layerType = layerType;
  slot.outputCount = 1;
  // Only top 0 is used, and its output descriptor takes the run's dataIndex as its data id.
  copyName(slot.outputNames[0], requireTop(layer, 0), layerName, "top");
  slot.outputs[0].dataId = dataIndex;
  slot.inputCount = layer.bottom_size();
  for (int32_t k = 0; k < slot.inputCount; ++k) {
    copyName(slot.inputNames[k], layer.bottom(k), layerName, "bottom");
    // Fills inputs[k] with the buffer that an earlier slot produces under this name. A nonzero
    // result means no slot produces it.
    if (lookupProducedBuffer(&slot.inputs[k], layerTable, layerIndex, slot.inputNames[k]) != 0)
      missingInput(slot.inputNames[k]);
  }
  return slot;
}

}  // namespace

void translateConcat(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                     int32_t dataIndex, const NetParameter& netStructure) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  ImportLayer& slot = linkAllInputs(layerTable, layerIndex, dataIndex, layer, ZARN_ConcatLayer);
  // The channel sum is kept in 64 bits and narrowed by checkedInt32, so that many wide inputs
  // cannot wrap. For example, inputs of 64 and 128 channels give 192.
  int64_t channels = 0;
  for (int32_t k = 0; k < slot.inputCount; ++k) channels += slot.inputs[k].dims[C];
  BufferDesc& out = slot.outputs[0];
  // N, H and W come from input 0 alone. The other inputs add only their channels.
  const BufferDesc& first = slot.inputs[0];
  out.dimCount = first.dimCount;
  out.dims[N] = first.dims[N];
  out.dims[C] = checkedInt32(channels, layer.name().c_str(), "output channel count");
  out.dims[H] = first.dims[H];
  out.dims[W] = first.dims[W];
  // Concatenation counts no multiply-accumulates.
  slot.macCount = 0;
}

void translateEltwise(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                      int32_t dataIndex, const NetParameter& netStructure) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  ImportLayer& slot = linkAllInputs(layerTable, layerIndex, dataIndex, layer, ZARN_EltWiseLayer);
  int32_t* params = slot.params;
  const caffe::QuantizationParameter& quant = layer.quantization_param();
  // The proto's operation enum value is stored as it stands.
  params[EltwiseWord::operation] = layer.eltwise_param().operation();
  params[EltwiseWord::numInputs] = slot.inputCount;
  BufferDesc& out = slot.outputs[0];
  out.elementType = quant.unsigned_layer_out() ? 0 : 1;
  // Input k's fraction bits go to word 6 + k. With the limit of 16 inputs they reach word 21 at
  // most, just before outFracBits at word 22.
  for (int32_t k = 0; k < slot.inputCount; ++k)
    params[EltwiseWord::inFracBits + k] = requireFlLayerIn(layer, k);
  params[EltwiseWord::outFracBits] = quant.fl_layer_out();
  const BufferDesc& first = slot.inputs[0];
  out.dimCount = first.dimCount;
  for (int d = 0; d < kMaxDims; ++d) out.dims[d] = first.dims[d];
  // The channel word repeats the output's C, which is input 0's.
  params[EltwiseWord::channels] = out.dims[C];
  // One multiply-accumulate is counted per output element. For example, 1 x 64 x 56 x 56 gives
  // 200,704.
  slot.macCount = macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W]},
                             layer.name().c_str());
}

void translateSplit(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                    const NetParameter& netStructure) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  const char* layerName = layer.name().c_str();
  ImportLayer& slot = takeSlot(layerTable, layerIndex, layerName);
  // The top count is checked against the 16-entry output arrays before any top is named.
  if (layer.top_size() > kMaxBuffers)
    refuseLayer(layerName, "it has %d tops; at most %d are supported", layer.top_size(),
                kMaxBuffers);
  slot.layerType = ZARN_SplitLayer;
  slot.outputCount = layer.top_size();
  slot.inputCount = 1;
  copyName(slot.inputNames[0], requireBottom(layer, 0), layerName, "bottom");
  if (lookupProducedBuffer(&slot.inputs[0], layerTable, layerIndex, slot.inputNames[0]) != 0)
    missingInput(slot.inputNames[0]);
  for (int32_t k = 0; k < slot.outputCount; ++k) {
    copyName(slot.outputNames[k], layer.top(k), layerName, "top");
    // Every top gets a copy of the input descriptor, data id included, so all outputs name the
    // input's data. Split takes no dataIndex and creates no buffer.
    slot.outputs[k] = slot.inputs[0];
  }
}
