#pragma once
// Checked reads of a description layer and checked arithmetic for the
// translators. Every element of a repeated field that a translator needs is
// read through these, so a description that lacks it is refused with a
// message naming the layer instead of being read out of range.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "records.h"

namespace caffe {
class LayerParameter;
class NetParameter;
}  // namespace caffe

// Copies a name into a 256-byte name field; refuses names of 256 bytes or more.
void copyName(char (&field)[kNameSize], const std::string& value, const char* layerName,
              const char* role);

const std::string& requireBottom(const caffe::LayerParameter& layer, int k);
const std::string& requireTop(const caffe::LayerParameter& layer, int k);

// Value k of fl_layer_in, refused when the description does not carry it.
int32_t requireFlLayerIn(const caffe::LayerParameter& layer, int k);

// An unsigned setting as the int32 the record holds; 2^31 or more is refused.
int32_t settingValue(uint32_t value, const char* layerName, const char* setting);

// A computed dimension or count stored as int32; refused outside the range.
int32_t checkedInt32(int64_t value, const char* layerName, const char* what);

// A computed output height or width: refused when negative (the inference
// library cannot hold such a buffer) or beyond the int32 range.
int32_t checkedDimension(int64_t value, const char* layerName, const char* what);

// Exact 64-bit product of the factors; refused when it leaves the 64-bit range.
int64_t macProduct(std::initializer_list<int64_t> factors, const char* layerName);

// The slot that a layer of its own takes; refused when the table is full.
ImportLayer& takeSlot(ImportLayer* layerTable, int32_t layerIndex, const char* layerName);

// Header of a slot with one input and one output: names copied and the
// input linked to its producer (a missing producer ends the run).
void linkSingleInput(ImportLayer* layerTable, int32_t layerIndex, int32_t dataIndex,
                     const caffe::LayerParameter& layer, int32_t layerType);
