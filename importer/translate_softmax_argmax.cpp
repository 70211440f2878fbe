// "Softmax"/"softmax" and "Argmax"/"ArgMax": the classifier heads.

#include "caffe.pb.h"
#include "layer_fields.h"
#include "lookups.h"
#include "translators.h"

namespace {

// Fraction bits of the softmax input come from the trained model: the
// fl_layer_out of the namesake of the slot producing the input, 5 when the
// trained model has no such layer.
int32_t softmaxFracBits(const ImportLayer* layerTable, int32_t layerIndex, const char* bottom,
                        const caffe::NetParameter& netParams) {
  // Looks up the slot that produces bottom, then the trained layer sharing that slot's name, so
  // the fraction bits belong to the producer and not to the softmax layer itself.
  const int32_t producer = findProducerSlot(layerTable, layerIndex, bottom);
  const int32_t modelLayer = findModelLayer(layerTable[producer].name, netParams);
  // -1 means the trained model has no layer of that name, so the default of 5 is used.
  if (modelLayer == -1) return 5;
  return netParams.layer(modelLayer).quantization_param().fl_layer_out();
}

}  // namespace

void translateSoftmax(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                      int32_t dataIndex, const NetParameter& netStructure,
                      const NetParameter& netParams) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  linkSingleInput(layerTable, layerIndex, dataIndex, layer, ZARN_SoftMaxLayer);
  ImportLayer& slot = layerTable[layerIndex];
  const int32_t fracBits = softmaxFracBits(layerTable, layerIndex, slot.inputNames[0], netParams);
  // Both fraction words take the same value.
  slot.params[SoftmaxWord::inFracBits] = fracBits;
  slot.params[SoftmaxWord::outFracBits] = fracBits;
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  out.dimCount = in.dimCount;
  // All kMaxDims entries are copied, not only the first dimCount, so the output descriptor matches
  // the input in every dim.
  for (int d = 0; d < kMaxDims; ++d) out.dims[d] = in.dims[d];
  // The count is built from the four output dims, which equal the input's.
  slot.macCount = macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W]},
                             layer.name().c_str());
}

void translateArgMax(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                     int32_t dataIndex, const NetParameter& netStructure) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  linkSingleInput(layerTable, layerIndex, dataIndex, layer, ZARN_ArgMaxLayer);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  // For example, a 1x10x4x4 input stores 10 here and gets a 1x1x4x4 output: N and C are forced to
  // 1, and H and W are kept.
  slot.params[ArgMaxWord::channels] = in.dims[C];
  out.elementType = 0;
  out.dimCount = in.dimCount;
  out.dims[N] = 1;
  out.dims[C] = 1;
  out.dims[H] = in.dims[H];
  out.dims[W] = in.dims[W];
  // Unlike softmax, the count is built from the input dims plus an extra factor of 2.
  slot.macCount = macProduct({in.dims[N], in.dims[C], in.dims[H], in.dims[W], 2},
                             layer.name().c_str());
}
