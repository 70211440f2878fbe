// "Convolution" and "Deconvolution": settings, output shape, fraction bits,
// multiply-accumulate count, then the weight and bias blocks.

#include "caffe.pb.h"
#include "fixed_point.h"
#include "import_error.h"
#include "layer_fields.h"
#include "lookups.h"
#include "translators.h"

namespace {

// Chooses the output-size formula, whether a zero stride is refused, how the bias is rounded, and
// what the multiply-accumulate count is based on.
enum class ConvKind { Convolution, Deconvolution };

// First value of a repeated setting, or the fallback when it has none.
int32_t firstOr(const google::protobuf::RepeatedField<uint32_t>& values, int32_t fallback,
                const char* layerName, const char* setting) {
  // Only the first value is read, so per-axis settings apply the first to both axes. For example,
  // stride [2, 1] becomes 2 for X and Y.
  return values.empty() ? fallback : settingValue(values.Get(0), layerName, setting);
}

void translateConv(ConvKind kind, ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                   int32_t layerIndex, int32_t dataIndex, const caffe::NetParameter& netStructure,
                   const caffe::NetParameter& netParams) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  const char* layerName = layer.name().c_str();
  const bool isConv = kind == ConvKind::Convolution;
  // Fills the header, input 0 and the output name. The slot is then read back from the table.
  linkSingleInput(layerTable, layerIndex, dataIndex, layer,
                  isConv ? ZARN_ConvolutionLayer : ZARN_Deconv2DLayer);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  int32_t* params = slot.params;

  const caffe::ConvolutionParameter& conv = layer.convolution_param();
  if (conv.kernel_size().empty()) refuseLayer(layerName, "convolution_param has no kernel_size");
  const int32_t kernel = settingValue(conv.kernel_size(0), layerName, "kernel_size");
  const int32_t stride = firstOr(conv.stride(), 1, layerName, "stride");
  const int32_t dilation = firstOr(conv.dilation(), 1, layerName, "dilation");
  const int32_t pad = firstOr(conv.pad(), 0, layerName, "pad");
  const int32_t groups = settingValue(conv.group(), layerName, "group");
  // The group count divides both the weight count and the multiply-accumulate count, so 0 is
  // refused. Stride divides only in the convolution formula, because deconvolution multiplies by
  // it.
  if (groups == 0) refuseLayer(layerName, "group is 0");
  if (isConv && stride == 0) refuseLayer(layerName, "stride is 0");

  params[ConvWord::inChannels] = in.dims[C];
  params[ConvWord::outChannels] = settingValue(conv.num_output(), layerName, "num_output");
  params[ConvWord::groups] = groups;
  params[ConvWord::kernelWidth] = params[ConvWord::kernelHeight] = kernel;
  params[ConvWord::strideX] = params[ConvWord::strideY] = stride;
  params[ConvWord::dilationX] = params[ConvWord::dilationY] = dilation;
  params[ConvWord::padX] = params[ConvWord::padY] = pad;

  // Shapes are computed exactly in 64 bits; a result that the record's
  // 32-bit words cannot hold is refused.
  out.dimCount = in.dimCount;
  out.dims[N] = in.dims[N];
  out.dims[C] = params[ConvWord::outChannels];
  // This is the dilated kernel span. For example, kernel 3 with dilation 2 spans 5.
  const int64_t extent = static_cast<int64_t>(kernel - 1) * dilation + 1;
  auto outSize = [&](int32_t inSize) -> int64_t {
    // For example, input 224 with pad 1, extent 3 and stride 2 gives (224 + 2 - 3) / 2 + 1 = 112.
    if (isConv) return (inSize + 2 * static_cast<int64_t>(pad) - extent) / stride + 1;
    // For example, input 56 with stride 2, extent 4 and pad 1 gives 55 x 2 + 4 - 2 = 112.
    return static_cast<int64_t>(inSize - static_cast<int64_t>(1)) * stride + extent -
           2 * static_cast<int64_t>(pad);
  };
  out.dims[H] = checkedDimension(outSize(in.dims[H]), layerName, "output height");
  out.dims[W] = checkedDimension(outSize(in.dims[W]), layerName, "output width");

  const caffe::QuantizationParameter& quant = layer.quantization_param();
  out.elementType = quant.unsigned_layer_out() ? 0 : 1;
  // The input's fraction bits are kept unclamped here, because the bias scale below is built from
  // them before the clamp at the end.
  const int32_t inFracBits = requireFlLayerIn(layer, 0);
  params[ConvWord::inFracBits] = inFracBits;
  params[ConvWord::outFracBits] = quant.fl_layer_out();
  params[ConvWord::weightsFracBits] = quant.fl_weights();

  const int32_t outChannels = params[ConvWord::outChannels];
  // The weight count is out x kernel x kernel x in channels / groups. For example, 64 x 3 x 3 x 32
  // = 18,432, or 9,216 with 2 groups. Deconvolution uses the same formula.
  const int64_t weightProduct =
      macProduct({outChannels, kernel, kernel, in.dims[C]}, layerName) / groups;
  if (weightProduct < 0 || weightProduct > INT32_MAX)
    refuseLayer(layerName, "its weight count %lld is outside 0..2147483647",
                static_cast<long long>(weightProduct));

  const int32_t modelLayer = findModelLayer(slot.name, netParams);
  const int32_t weightsFracBits = params[ConvWord::weightsFracBits];
  // Appends entry 0, the weightProduct 8-bit weights, rounded with fl_weights fraction bits.
  appendBlock(paramFile, slot.name, netParams, modelLayer,
              {0, static_cast<int32_t>(weightProduct), Conversion::Rounded, weightsFracBits,
               BlockWidth::Weights8, RandomFill::Standard});

  params[ConvWord::hasBias] = conv.bias_term() ? 1 : 0;
  if (params[ConvWord::hasBias] == 1) {
    int32_t biasQ;
    // The bias fraction bits are the sum of the weight and input fraction bits, for example 7 + 5
    // = 12. Convolution rounds the bias values, while deconvolution truncates them.
    if (__builtin_add_overflow(weightsFracBits, inFracBits, &biasQ))
      refuseLayer(layerName, "fl_weights + fl_layer_in is beyond the 32-bit range");
    appendBlock(paramFile, slot.name, netParams, modelLayer,
                {1, outChannels, isConv ? Conversion::Rounded : Conversion::Truncated, biasQ,
                 BlockWidth::Bias16, RandomFill::Standard});
  }
  // Only the stored word is raised to 0, after the bias block has used the raw value, and only for
  // convolution.
  if (isConv && params[ConvWord::inFracBits] < 0) params[ConvWord::inFracBits] = 0;

  // Convolution counts kernel² x input channels per output element. For example, 64 x 112 x 112 x
  // 9 x 32 = 231,211,008. Deconvolution counts kernel² x output channels per input element.
  slot.macCount =
      isConv ? macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W], kernel, kernel,
                           in.dims[C]},
                          layerName) /
                   groups
             : macProduct({in.dims[N], in.dims[C], in.dims[H], in.dims[W], kernel, kernel,
                           out.dims[C]},
                          layerName) /
                   groups;
}

}  // namespace

void translateConvolution(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                          int32_t layerIndex, int32_t dataIndex, const NetParameter& netStructure,
                          const NetParameter& netParams) {
  // These are thin entry points that differ only in the ConvKind they pass.
  translateConv(ConvKind::Convolution, layerTable, paramFile, protoIdx, layerIndex, dataIndex,
                netStructure, netParams);
}

void translateDeconvolution(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                            int32_t layerIndex, int32_t dataIndex,
                            const NetParameter& netStructure, const NetParameter& netParams) {
  translateConv(ConvKind::Deconvolution, layerTable, paramFile, protoIdx, layerIndex, dataIndex,
                netStructure, netParams);
}
