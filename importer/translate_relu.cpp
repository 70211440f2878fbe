// "ReLU" and "LRN": folded as an activation into the convolution,
// element-wise or inner-product layer that produces their data, or a layer of
// their own.

#include "caffe.pb.h"
#include "layer_fields.h"
#include "lookups.h"
#include "translators.h"

namespace {

// A fold writes into the slot just before the current one; it is only sound
// when that slot is the producer the test found. Otherwise the fold would
// change a layer, or a buffer that a layer in between already reads.
bool producerIsPreviousSlot(const ImportLayer* layerTable, int32_t layerIndex, const char* name) {
  return findProducerSlot(layerTable, layerIndex, name) == layerIndex - 1;
}

void setQuantizedOut(ImportLayer& producer, int word, const caffe::QuantizationParameter& quant) {
  if (quant.quantize_layer_out()) producer.params[word] = quant.fl_layer_out();
}

}  // namespace

void translateRelu(ImportLayer* layerTable, int32_t protoIdx, int32_t& layerIndex,
                   int32_t& dataIndex, const NetParameter& netStructure) {
  const caffe::LayerParameter& layer = netStructure.layer(protoIdx);
  const char* layerName = layer.name().c_str();
  const std::string& bottom = requireBottom(layer, 0);
  const std::string& top = requireTop(layer, 0);
  const caffe::QuantizationParameter& quant = layer.quantization_param();

  // The first test that holds decides; a producer that is not the slot just
  // before this one sends the activation to a layer of its own.
  if (producerIsSingleOutputConvolution(layerTable, layerIndex, bottom.c_str())) {
    if (producerIsPreviousSlot(layerTable, layerIndex, bottom.c_str())) {
      ImportLayer& producer = layerTable[layerIndex - 1];
      producer.params[ConvWord::fusedRelu] = 1;
      copyName(producer.outputNames[0], top, layerName, "top");
      setQuantizedOut(producer, ConvWord::outFracBits, quant);
      producer.outputs[0].elementType = quant.unsigned_layer_out() ? 0 : 1;
      return;
    }
  } else if (producerIsSingleOutputEltwise(layerTable, layerIndex, top.c_str())) {
    if (producerIsPreviousSlot(layerTable, layerIndex, top.c_str())) {
      ImportLayer& producer = layerTable[layerIndex - 1];
      producer.params[EltwiseWord::fusedRelu] = 1;
      setQuantizedOut(producer, EltwiseWord::outFracBits, quant);
      return;
    }
  } else if (producerIsSingleOutputInnerProduct(layerTable, layerIndex, top.c_str())) {
    if (producerIsPreviousSlot(layerTable, layerIndex, top.c_str())) {
      ImportLayer& producer = layerTable[layerIndex - 1];
      producer.params[InnerProductWord::fusedRelu] = 1;
      setQuantizedOut(producer, InnerProductWord::outFracBits, quant);
      return;
    }
  }

  linkSingleInput(layerTable, layerIndex, dataIndex, layer, ZARN_ReLULayer);
  ImportLayer& slot = layerTable[layerIndex];
  const BufferDesc& in = slot.inputs[0];
  BufferDesc& out = slot.outputs[0];
  out.dimCount = in.dimCount;
  for (int d = 0; d < kMaxDims; ++d) out.dims[d] = in.dims[d];
  slot.macCount = macProduct({out.dims[N], out.dims[C], out.dims[H], out.dims[W]}, layerName);
  ++layerIndex;
  ++dataIndex;
}
