/*
 * Maps each supported Caffe type string to a lambda that unpacks a TranslatorArgs into the
 * argument list its translator takes, paired with the CounterRule the driver applies to the layer
 * and data counters after the call. Lookup is a linear scan in table order with whole-string
 * comparison. Some types share a translator: LRN is routed to translateRelu, and Softmax/softmax
 * and Argmax/ArgMax are spelling variants of one translator each. Only Convolution, Deconvolution,
 * Bias and InnerProduct receive the parameter file, and those four plus Softmax receive the
 * trained net.
 */
#include "dispatch.h"

#include "translators.h"

namespace {

using A = TranslatorArgs;
using R = CounterRule;

// Pooling, ReLU and LRN leave counter movement to their translator, Split advances only the layer
// counter and its translator gets no dataIndex; every other type advances both.
constexpr DispatchEntry dispatchTable[] = {
    {"Concat", [](A& a) { translateConcat(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"Convolution", [](A& a) { translateConvolution(a.layerTable, a.paramFile, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure, a.netParams); }, R::AdvanceBoth},
    {"Pooling", [](A& a) { translatePooling(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::TranslatorAdvances},
    {"ReLU", [](A& a) { translateRelu(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::TranslatorAdvances},
    {"LRN", [](A& a) { translateRelu(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::TranslatorAdvances},
    {"Dropout", [](A& a) { translateDropout(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"Softmax", [](A& a) { translateSoftmax(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure, a.netParams); }, R::AdvanceBoth},
    {"softmax", [](A& a) { translateSoftmax(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure, a.netParams); }, R::AdvanceBoth},
    {"Deconvolution", [](A& a) { translateDeconvolution(a.layerTable, a.paramFile, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure, a.netParams); }, R::AdvanceBoth},
    {"Argmax", [](A& a) { translateArgMax(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"ArgMax", [](A& a) { translateArgMax(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"Bias", [](A& a) { translateBias(a.layerTable, a.paramFile, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure, a.netParams); }, R::AdvanceBoth},
    {"Eltwise", [](A& a) { translateEltwise(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"BatchNorm", [](A& a) { translateBatchNorm(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"Scale", [](A& a) { translateScale(a.layerTable, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure); }, R::AdvanceBoth},
    {"InnerProduct", [](A& a) { translateInnerProduct(a.layerTable, a.paramFile, a.protoIdx, a.layerIndex, a.dataIndex, a.netStructure, a.netParams); }, R::AdvanceBoth},
    {"Split", [](A& a) { translateSplit(a.layerTable, a.protoIdx, a.layerIndex, a.netStructure); }, R::AdvanceLayerOnly},
};

}  // namespace

// The returned pointer refers into the static table, so it stays valid for the whole program.
const DispatchEntry* findDispatchEntry(const std::string& type) {
  // Whole-string equality: a type with an embedded NUL matches no entry.
  for (const DispatchEntry& entry : dispatchTable) {
    if (type == entry.typeString) return &entry;
  }
  return nullptr;
}
