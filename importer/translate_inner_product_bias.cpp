// "InnerProduct" and "Bias": the weighted layers without a spatial kernel.

#include "caffe.pb.h"
#include "fixed_point.h"
#include "import_error.h"
#include "layer_fields.h"
#include "lookups.h"
#include "translators.h"

void translateInnerProduct(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                           int32_t layerIndex, int32_t dataIndex, const NetParameter& netStructure,
                           const NetParameter& netParams) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  const char* layerName = layer.name().c_str();
  linkSingleInput(layerTable, layerIndex, dataIndex, layer, ZARN_InnerProductLayer);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  int32_t* params = slot.params;
  const caffe::InnerProductParameter& ip = layer.inner_product_param();

  out.dimCount = in.dimCount;
  out.dims[N] = in.dims[N];
  // The output is flattened to 1 x 1 x num_output, with the nodes along W.
  out.dims[C] = 1;
  out.dims[H] = 1;
  out.dims[W] = settingValue(ip.num_output(), layerName, "num_output");

  // The format takes the input's W alone as the node count, whatever C and H
  // hold; a trained blob sized for C x H x W then does not match.
  params[InnerProductWord::inNodes] = in.dims[W];
  params[InnerProductWord::outNodes] = out.dims[W];
  const caffe::QuantizationParameter& quant = layer.quantization_param();
  params[InnerProductWord::inFracBits] = requireFlLayerIn(layer, 0);
  params[InnerProductWord::outFracBits] = quant.fl_layer_out();
  params[InnerProductWord::weightsFracBits] = quant.fl_weights();

  const int32_t outNodes = params[InnerProductWord::outNodes];
  // The weight count is out nodes x in nodes. For example, 1000 x 4096 = 4,096,000. A count beyond
  // the int32 range is refused.
  const int64_t weightCount = macProduct({outNodes, params[InnerProductWord::inNodes]}, layerName);
  if (weightCount < 0 || weightCount > INT32_MAX)
    refuseLayer(layerName, "its weight count %lld is outside 0..2147483647",
                static_cast<long long>(weightCount));

  const int32_t modelLayer = findModelLayer(slot.name, netParams);
  const int32_t weightsFracBits = params[InnerProductWord::weightsFracBits];
  // Appends entry 0, the 8-bit weights, rounded with fl_weights fraction bits.
  appendBlock(paramFile, slot.name, netParams, modelLayer,
              {0, static_cast<int32_t>(weightCount), Conversion::Rounded, weightsFracBits,
               BlockWidth::Weights8, RandomFill::Standard});
  if (ip.bias_term()) {
    int32_t biasQ;
    // The bias scale is fl_weights + fl_layer_in, and an overflowing sum is refused. Unlike the
    // convolution bias, these values are truncated.
    if (__builtin_add_overflow(weightsFracBits, params[InnerProductWord::inFracBits], &biasQ))
      refuseLayer(layerName, "fl_weights + fl_layer_in is beyond the 32-bit range");
    appendBlock(paramFile, slot.name, netParams, modelLayer,
                {1, outNodes, Conversion::Truncated, biasQ, BlockWidth::Bias16,
                 RandomFill::Standard});
  }

  // This multiplies every output and input dim, so it uses the input's full C x H x W and not just
  // inNodes. For example, output 1 x 1 x 1 x 1000 and input 1 x 1 x 1 x 4096 give 4,096,000.
  slot.macCount = macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W], in.dims[N],
                              in.dims[C], in.dims[H], in.dims[W]},
                             layerName);
}

void translateBias(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx, int32_t layerIndex,
                   int32_t dataIndex, const NetParameter& netStructure,
                   const NetParameter& netParams) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  const char* layerName = layer.name().c_str();
  linkSingleInput(layerTable, layerIndex, dataIndex, layer, ZARN_BiasLayer);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];

  slot.params[BiasWord::channels] = in.dims[C];
  // The output is always signed, and its N is set to 1 whatever the input's N is.
  out.elementType = 1;
  out.dimCount = in.dimCount;
  out.dims[N] = 1;
  out.dims[C] = in.dims[C];
  out.dims[H] = in.dims[H];
  out.dims[W] = in.dims[W];

  const int32_t channels = slot.params[BiasWord::channels];
  // Negative channels are refused before they become the block's value count.
  if (channels < 0) refuseLayer(layerName, "its input has %d channels", channels);
  const int32_t modelLayer = findModelLayer(slot.name, netParams);
  // Appends entry 0, one 16-bit truncated value per channel, with the BiasLayerConstant fill
  // instead of the Standard one used elsewhere.
  appendBlock(paramFile, slot.name, netParams, modelLayer,
              {0, channels, Conversion::Truncated, slot.params[BiasWord::biasFracBits],
               BlockWidth::Bias16, RandomFill::BiasLayerConstant});

  // One multiply-accumulate is counted per input element.
  slot.macCount = macProduct({in.dims[N], in.dims[C], in.dims[H], in.dims[W]}, layerName);
}
