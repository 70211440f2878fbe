#pragma once
// A bounded walk over a trained model's wire format, run before the parse.
// It sizes the float arrays of every blob so that the parse fills them in
// place, and it finds the blob whose values the end of the file cuts short.

#include <cstdint>

namespace caffe {
class NetParameter;
}

// The coded stream reads no byte past this offset.
constexpr int64_t kTotalBytesLimit = 2147483647;

// The blob in which the file's bytes end, with how many of its values lie
// wholly before that end. Indices count as the parse counts elements.
struct CutBlob {
  bool found = false;
  bool legacyLayer = false;  // a blob of the old-style `layers` list
  int layerIndex = 0;
  int blobIndex = 0;
  int64_t wholeData = 0;        // values of `data`
  int64_t wholeDoubleData = 0;  // values of `double_data`
};

// Walks the file at `fd` by position (the descriptor's offset is left as it
// is) and leaves `net` cleared, holding only storage for the parse to reuse.
CutBlob presizeTrainedModel(int fd, caffe::NetParameter* net);

// After a failed parse: drops from the cut blob every value that the file
// does not hold whole. The parse fills a packed run that the file cuts
// short to its declared length from padding past the end of its buffer, so
// those values were never in the file.
void dropCutValues(caffe::NetParameter* net, const CutBlob& cut);
