/*
 * Declares the translators that turn each Caffe layer type into a slot of the importer's layer
 * table, grouped by the source file that defines each family. Convolution, deconvolution, inner
 * product and bias also take an open parameter file and the trained model. Softmax takes the
 * trained model but no file. Pooling and ReLU take layerIndex and dataIndex by reference, so they
 * can change them. The others take both by value and cannot. NetParameter is only
 * forward-declared, so files that pass the messages by reference need not include the generated
 * protobuf header.
 */
#pragma once
// The layer translators, one family per file. Each fills slot layerIndex of
// the working layer table from layer protoIdx of netStructure; the pooling
// and ReLU translators may fold into the slot before instead and advance the
// counters themselves.

#include <cstdint>
#include <cstdio>

#include "records.h"

namespace caffe {
class NetParameter;
}

using caffe::NetParameter;

// translate_convolution.cpp
void translateConvolution(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                          int32_t layerIndex, int32_t dataIndex, const NetParameter& netStructure,
                          const NetParameter& netParams);
// Takes the same parameters as translateConvolution, in the same order.
void translateDeconvolution(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                            int32_t layerIndex, int32_t dataIndex,
                            const NetParameter& netStructure, const NetParameter& netParams);

// translate_inner_product_bias.cpp
void translateInnerProduct(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx,
                           int32_t layerIndex, int32_t dataIndex, const NetParameter& netStructure,
                           const NetParameter& netParams);
void translateBias(ImportLayer* layerTable, FILE* paramFile, int32_t protoIdx, int32_t layerIndex,
                   int32_t dataIndex, const NetParameter& netStructure,
                   const NetParameter& netParams);

// translate_pooling.cpp
void translatePooling(ImportLayer* layerTable, int32_t protoIdx, int32_t& layerIndex,
                      int32_t& dataIndex, const NetParameter& netStructure);

// translate_relu.cpp ("ReLU" and "LRN")
void translateRelu(ImportLayer* layerTable, int32_t protoIdx, int32_t& layerIndex,
                   int32_t& dataIndex, const NetParameter& netStructure);

// translate_concat_eltwise_split.cpp
void translateConcat(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                     int32_t dataIndex, const NetParameter& netStructure);
void translateEltwise(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                      int32_t dataIndex, const NetParameter& netStructure);
// Split is the only translator that takes no dataIndex.
void translateSplit(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                    const NetParameter& netStructure);

// translate_softmax_argmax.cpp
void translateSoftmax(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                      int32_t dataIndex, const NetParameter& netStructure,
                      const NetParameter& netParams);
// Unlike translateSoftmax, this needs no trained model, because its output is shaped from the
// input descriptor alone.
void translateArgMax(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                     int32_t dataIndex, const NetParameter& netStructure);

// translate_dropout_batchnorm_scale.cpp
void translateDropout(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                      int32_t dataIndex, const NetParameter& netStructure);
// BatchNorm and Scale take only the network description, with neither the trained model nor a
// parameter file.
void translateBatchNorm(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                        int32_t dataIndex, const NetParameter& netStructure);
void translateScale(ImportLayer* layerTable, int32_t protoIdx, int32_t layerIndex,
                    int32_t dataIndex, const NetParameter& netStructure);
