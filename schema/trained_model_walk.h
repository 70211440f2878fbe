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
  // For a `layer` entry (not an old-style one) that the walk ended in:
  // whether the name the parse gives it may be one the file does not hold
  // whole. That is so where the input's end falls before any whole `name`
  // field of the entry (in its length or among its fields before a name);
  // where the parse fails inside a `name` field (a malformed length, a name
  // running past its entry); and, outside its blobs, where the parse may have
  // completed its `name` from bytes past the end: the end falls inside that
  // field (its tag, length or bytes), or inside a tag whose bytes so far
  // could begin that field's tag.
  bool nameNotHeld = false;
  // Likewise, outside its blobs, whether the parse may have completed a value
  // of its `quantization_param` from bytes past the end: the end falls inside
  // that field or a field inside it, or inside a tag that could begin it.
  bool quantizationCut = false;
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
// vouched for. A layer whose name may be made up is dropped whole, so that
// neither its blobs nor its settings serve a layer of that name; so is the
// last layer the parse reached where protobuf read no name for it, which the
// file then never says is empty.
void dropValuesPastWalk(caffe::NetParameter* net, const WalkEnd& end);
