#pragma once
// Records shared by the whole importer. BufferDesc and the parameter block are
// stored in the ZARN network file exactly as held in memory, so their layout
// is part of the file format and checked below.

#include <cstddef>
#include <cstdint>

constexpr int kMaxSlots = 256;        // working layer table and network record
constexpr int kMaxBuffers = 16;       // inputs and outputs per layer
constexpr int kNameSize = 256;        // names of at most 255 bytes plus NUL
constexpr int kMaxDims = 4;           // N, C, H, W
constexpr int kParamWords = 37;       // parameter block of every layer kind

struct BufferDesc {
  int32_t dataId;
  int32_t elementType;  // 0 unsigned, 1 signed
  int32_t dimCount;
  int32_t dims[kMaxDims];  // N, C, H, W
};

enum Dim { N = 0, C = 1, H = 2, W = 3 };

struct ImportLayer {
  int32_t params[kParamWords];
  int32_t layerType;
  int32_t inputCount;
  int32_t outputCount;
  int64_t macCount;
  char name[kNameSize];
  char inputNames[kMaxBuffers][kNameSize];
  char outputNames[kMaxBuffers][kNameSize];
  BufferDesc inputs[kMaxBuffers];
  BufferDesc outputs[kMaxBuffers];
};

struct NetworkLayer {
  int32_t params[kParamWords];
  int32_t layerType;
  int32_t inputCount;
  int32_t outputCount;
  BufferDesc inputs[kMaxBuffers];
  BufferDesc outputs[kMaxBuffers];
  int32_t layerGroup;
  int32_t processingFlag;
};

struct NetworkRecord {
  int32_t layerCount;
  int32_t formatWord1;
  int32_t formatWord2;
  int32_t formatWord3;
  int32_t formatWord4;
  NetworkLayer layers[kMaxSlots];
};

static_assert(sizeof(BufferDesc) == 28, "BufferDesc is seven int32 words");
static_assert(offsetof(BufferDesc, dims) == 12, "dims follow dimCount");
static_assert(sizeof(NetworkLayer) == 1064, "a network entry is 1,064 bytes");
static_assert(offsetof(NetworkLayer, layerType) == 148, "entry layout");
static_assert(offsetof(NetworkLayer, inputCount) == 152, "entry layout");
static_assert(offsetof(NetworkLayer, outputCount) == 156, "entry layout");
static_assert(offsetof(NetworkLayer, inputs) == 160, "entry layout");
static_assert(offsetof(NetworkLayer, outputs) == 608, "entry layout");
static_assert(offsetof(NetworkLayer, layerGroup) == 1056, "entry layout");
static_assert(offsetof(NetworkLayer, processingFlag) == 1060, "entry layout");
static_assert(offsetof(NetworkRecord, layers) == 20, "20-byte header");
static_assert(sizeof(NetworkRecord) == 272404, "the network file is 272,404 bytes");
static_assert(sizeof(ImportLayer::params) == sizeof(NetworkLayer::params),
              "the parameter block is copied unchanged");

enum LayerTypeCode : int32_t {
  ZARN_DataLayer = 0,
  ZARN_ConvolutionLayer = 1,
  ZARN_PoolingLayer = 2,
  ZARN_ReLULayer = 3,
  ZARN_PReLULayer = 4,
  ZARN_EltWiseLayer = 5,
  ZARN_InnerProductLayer = 6,
  ZARN_SoftMaxLayer = 7,
  ZARN_BatchNormLayer = 8,
  ZARN_BiasLayer = 9,
  ZARN_ScaleLayer = 10,
  ZARN_Deconv2DLayer = 11,
  ZARN_ConcatLayer = 12,
  ZARN_SplitLayer = 13,
  ZARN_SliceLayer = 14,
  ZARN_CropLayer = 15,
  ZARN_FlatternLayer = 16,
  ZARN_DropOutLayer = 17,
  ZARN_ArgMaxLayer = 18,
  kLayerTypeCount = 19
};

// Printed names, each blank-padded to 25 characters.
extern const char* const layerTypeNames[kLayerTypeCount];

// Word indices of the parameter blocks (byte offset = 4 x word).
namespace ConvWord {
enum : int {
  inChannels = 5, outChannels = 6, groups = 7, kernelWidth = 8, kernelHeight = 9,
  strideX = 10, strideY = 11, dilationX = 12, dilationY = 13, padX = 14, padY = 15,
  weightsFracBits = 16, inFracBits = 18, outFracBits = 19, hasBias = 21,
  fusedPooling = 22, fusedRelu = 23, fusedPoolingParams = 24
};
}
namespace PoolWord {
enum : int {
  poolMethod = 1, kernelWidth = 2, kernelHeight = 3, strideX = 4, strideY = 5,
  padX = 6, padY = 7, inFracBits = 8, outFracBits = 9, blockWords = 10
};
}
namespace EltwiseWord {
enum : int { channels = 2, operation = 3, numInputs = 4, inFracBits = 6, outFracBits = 22, fusedRelu = 23 };
}
namespace InnerProductWord {
enum : int { inNodes = 5, outNodes = 6, weightsFracBits = 7, inFracBits = 9, outFracBits = 10, fusedRelu = 12 };
}
namespace SoftmaxWord {
enum : int { inFracBits = 1, outFracBits = 2 };
}
namespace BiasWord {
enum : int { channels = 2, biasFracBits = 3 };
}
namespace ArgMaxWord {
enum : int { channels = 0 };
}
static_assert(ConvWord::fusedPoolingParams + PoolWord::blockWords <= 34,
              "the fused pooling block ends at byte 136");
