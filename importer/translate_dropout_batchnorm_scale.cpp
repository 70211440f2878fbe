// "Dropout", "BatchNorm" and "Scale": layers of their own with the input's
// shape. Their trained blobs are not part of the ZARN model.

#include "caffe.pb.h"
#include "layer_fields.h"
#include "translators.h"

namespace {

// The output copies the input's dimension count and all four dims. The multiply-accumulate count
// is the element count times macFactor. No parameter block is written.
void translateShapeKeeping(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                           int32_t dataIndex, const NetParameter& netStructure,
                           int32_t layerType, int64_t macFactor) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  linkSingleInput(layerTable, layerIndex, dataIndex, layer, layerType);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  out.dimCount = in.dimCount;
  for (int d = 0; d < kMaxDims; ++d) out.dims[d] = in.dims[d];
  slot.macCount = macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W], macFactor},
                             layer.name().c_str());
}

}  // namespace

void translateDropout(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                      int32_t dataIndex, const NetParameter& netStructure) {
  // Dropout counts one multiply-accumulate per element.
  translateShapeKeeping(layerTable, protoIdx, layerIndex, dataIndex, netStructure,
                        ZARN_DropOutLayer, 1);
}

void translateBatchNorm(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                        int32_t dataIndex, const NetParameter& netStructure) {
  // BatchNorm counts two per element. For example, 1 x 64 x 56 x 56 gives 401,408.
  translateShapeKeeping(layerTable, protoIdx, layerIndex, dataIndex, netStructure,
                        ZARN_BatchNormLayer, 2);
}

void translateScale(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                    int32_t dataIndex, const NetParameter& netStructure) {
  // Scale counts one per element.
  translateShapeKeeping(layerTable, protoIdx, layerIndex, dataIndex, netStructure,
                        ZARN_ScaleLayer, 1);
}
