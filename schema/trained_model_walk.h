#pragma once
// A bounded walk over a trained model's wire format, run before the parse.
// It sizes the float arrays of every blob so that the parse fills them in
// place, and it records how far the file vouches for what the parse reads.

#include <cstdint>

namespace caffe {
class NetParameter;
}

// The coded stream reads no byte past this offset: to the parse, a longer
// file ends here.
constexpr int64_t kTotalBytesLimit = 2147483647;

// Where the walk ended. Layer and blob counts include the one it ended in;
// indices count as the parse counts elements.
struct WalkEnd {
  // True when the walk ended where the parse ends without fault (the end
  // of the file or of the limit between two fields, a zero tag, an end-group
  // tag at the top level). Otherwise it ended where the file ends inside a
  // field, or where the parse fails.
  bool clean = true;
  // It ended cleanly with the last byte before the total-bytes limit.
  bool cleanAtLimit = false;
  int layers = 0;        // entries of `layer` reached
  int legacyLayers = 0;  // entries of the old-style `layers` reached
  bool inLayer = false;  // it ended inside the last layer reached
  bool legacyLayer = false;
  int blobs = 0;  // blobs of that layer reached
  bool inBlob = false;  // it ended inside the last blob reached
  int64_t wholeData = 0;        // values of that blob's `data` wholly before the end
  int64_t wholeDoubleData = 0;  // values of its `double_data`
  // The field of a `layer` entry (not a blob) inside which the file ends.
  uint32_t cutLayerField = 0;
};

// Walks the file at `fd` by position (the descriptor's offset is left as it
// is) as a parse whose input ends at `streamLimit` bytes reads it, and leaves
// `net` cleared, holding only storage for the parse to reuse.
WalkEnd presizeTrainedModel(int fd, caffe::NetParameter* net,
                            int64_t streamLimit = kTotalBytesLimit);

// After a failed parse: drops every value that the walk did not see held
// whole in the file. The parse fills a field that the end of its input cuts
// short from leftovers past the end of its buffer, so those values were never
// in the file; and whatever lies past a point where the walk stopped is not
// vouched for.
void dropValuesPastWalk(caffe::NetParameter* net, const WalkEnd& end);
