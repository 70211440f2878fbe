#pragma once
// The table that maps a Caffe type string to its translator.

#include <cstdint>
#include <cstdio>
#include <string>

#include "records.h"

namespace caffe {
class NetParameter;
}

struct TranslatorArgs {
  ImportLayer* layerTable;
  FILE* paramFile;
  int32_t protoIdx;
  int32_t& layerIndex;
  int32_t& dataIndex;
  const caffe::NetParameter& netStructure;
  const caffe::NetParameter& netParams;
};

// What the driver does to the counters after the call.
enum class CounterRule {
  AdvanceBoth,        // a layer of its own with a new buffer
  AdvanceLayerOnly,   // a slot without a buffer of its own (Split)
  TranslatorAdvances  // the translator may fold and advances them itself
};

struct DispatchEntry {
  const char* typeString;
  void (*translate)(TranslatorArgs& args);
  CounterRule counterRule;
};

// The entry whose type string equals `type` exactly, first match in table
// order; nullptr for an unsupported type.
const DispatchEntry* findDispatchEntry(const std::string& type);
