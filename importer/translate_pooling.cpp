// "Pooling": a 2 x 2, stride-2 pooling right after a convolution folds into
// it; every other pooling is a layer of its own.

#include "caffe.pb.h"
#include "import_error.h"
#include "layer_fields.h"
#include "lookups.h"
#include "translators.h"

namespace {

// Folding writes into the slot just before the current one, so it is only
// sound when that slot is the producer the test found; a convolution holds
// a single fused pooling block.
bool canFoldIntoConvolution(const ImportLayer* layerTable, int32_t layerIndex, const char* bottom,
                            const caffe::PoolingParameter& pooling) {
  // Only a kernel of 2 with stride 2 folds.
  if (pooling.kernel_size() != 2 || pooling.stride() != 2) return false;
  if (!producerIsSingleOutputConvolution(layerTable, layerIndex, bottom)) return false;
  // The producer must be the slot just before this one. A second pooling after an already fused
  // convolution fails the next test and stands alone.
  if (findProducerSlot(layerTable, layerIndex, bottom) != layerIndex - 1) return false;
  return layerTable[layerIndex - 1].params[ConvWord::fusedPooling] == 0;
}

void foldIntoConvolution(ImportLayer& producer, const caffe::LayerParameter& layer,
                         const std::string& top) {
  const caffe::PoolingParameter& pooling = layer.pooling_param();
  const caffe::QuantizationParameter& quant = layer.quantization_param();
  // The fused block starts at word 24 and PoolWord indices count from there. So poolMethod lands
  // at word 25 and outFracBits at word 33.
  int32_t* fused = producer.params + ConvWord::fusedPoolingParams;
  producer.params[ConvWord::fusedPooling] = 1;
  fused[PoolWord::poolMethod] = pooling.pool();
  fused[PoolWord::kernelWidth] = fused[PoolWord::kernelHeight] = 2;
  fused[PoolWord::strideX] = fused[PoolWord::strideY] = 2;
  fused[PoolWord::outFracBits] =
      pooling.pool() == caffe::PoolingParameter::AVE ? quant.fl_layer_out() : 1;
  // The convolution's output takes the pooling's top name, so later layers find the pooled data
  // there.
  copyName(producer.outputNames[0], top, layer.name().c_str(), "top");
  producer.outputs[0].elementType = quant.unsigned_layer_out() ? 0 : 1;
  // Integer halving means 112 becomes 56, and an odd 113 also becomes 56.
  producer.outputs[0].dims[H] /= 2;
  producer.outputs[0].dims[W] /= 2;
}

void translateStandalonePooling(ImportLayer* layerTable, int32_t layerIndex, int32_t dataIndex,
                                const caffe::LayerParameter& layer) {
  const char* layerName = layer.name().c_str();
  linkSingleInput(layerTable, layerIndex, dataIndex, layer, ZARN_PoolingLayer);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  int32_t* params = slot.params;
  const caffe::PoolingParameter& pooling = layer.pooling_param();
  const caffe::QuantizationParameter& quant = layer.quantization_param();

  params[PoolWord::poolMethod] = pooling.pool();
  // Global pooling writes no kernel, stride or pad words.
  const bool global = pooling.global_pooling();
  if (!global) {
    const int32_t kernel = settingValue(pooling.kernel_size(), layerName, "kernel_size");
    const int32_t stride = settingValue(pooling.stride(), layerName, "stride");
    int32_t pad = settingValue(pooling.pad(), layerName, "pad");
    if (stride == 0) refuseLayer(layerName, "stride is 0");
    // An overlapping window pads by half the kernel, whatever pad says.
    if (stride < kernel) pad = (kernel - 1) / 2;
    params[PoolWord::kernelWidth] = params[PoolWord::kernelHeight] = kernel;
    params[PoolWord::strideX] = params[PoolWord::strideY] = stride;
    params[PoolWord::padX] = params[PoolWord::padY] = pad;
  }

  out.dimCount = in.dimCount;
  out.dims[N] = in.dims[N];
  if (global) {
    // The input's channels lie along the output's width.
    out.dims[C] = 1;
    out.dims[H] = 1;
    // For example, an input of 1 x 256 x 7 x 7 becomes 1 x 1 x 1 x 256.
    out.dims[W] = in.dims[C];
  } else {
    auto outSize = [&](int32_t inSize, int32_t pad, int32_t kernel, int32_t stride) {
      // For example, 112 with pad 1, kernel 3 and stride 2 gives (112 + 2 - 3) / 2 + 1 = 56.
      return (inSize + 2 * static_cast<int64_t>(pad) - kernel) / stride + 1;
    };
    out.dims[C] = in.dims[C];
    out.dims[H] = checkedDimension(outSize(in.dims[H], params[PoolWord::padY],
                                           params[PoolWord::kernelHeight],
                                           params[PoolWord::strideY]),
                                   layerName, "output height");
    out.dims[W] = checkedDimension(outSize(in.dims[W], params[PoolWord::padX],
                                           params[PoolWord::kernelWidth],
                                           params[PoolWord::strideX]),
                                   layerName, "output width");
  }

  if (pooling.pool() == caffe::PoolingParameter::AVE) {
    params[PoolWord::inFracBits] = requireFlLayerIn(layer, 0);
    params[PoolWord::outFracBits] = quant.fl_layer_out();
  } else {
    // Non-average pooling needs no fl_layer_in and stores 1 in both fraction-bit words.
    params[PoolWord::inFracBits] = 1;
    params[PoolWord::outFracBits] = 1;
  }
  out.elementType = quant.unsigned_layer_out() ? 0 : 1;
  // Counts kernel width x height per output element.
  slot.macCount = macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W],
                              params[PoolWord::kernelWidth], params[PoolWord::kernelHeight]},
                             layerName);
}

}  // namespace

// Both indices are passed by reference and advance only when a new slot is added. A fold leaves
// them unchanged, so the next layer takes the same slot.
void translatePooling(ImportLayer* layerTable, int32_t protoIdx, int32_t& layerIndex,
                      int32_t& dataIndex, const NetParameter& netStructure) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  // Both the bottom and the top are required before either path is taken.
  const std::string& bottom = requireBottom(layer, 0);
  const std::string& top = requireTop(layer, 0);
  if (canFoldIntoConvolution(layerTable, layerIndex, bottom.c_str(), layer.pooling_param())) {
    foldIntoConvolution(layerTable[layerIndex - 1], layer, top);
    return;
  }
  translateStandalonePooling(layerTable, layerIndex, dataIndex, layer);
  ++layerIndex;
  ++dataIndex;
}
