#include "trained_model_walk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "caffe.pb.h"

// Left to itself the parse grows each blob's float array by doubling as the
// 8 KiB blocks of the file stream arrive, so every value is copied and its
// memory first touched about twice. This walk finds how many floats each
// blob of the file holds and builds the message's skeleton (layers, blobs,
// arrays reserved at their final size). The parse clears the message first,
// which keeps the cleared layers and blobs for reuse in order and keeps each
// array's capacity, so it fills the reserved arrays in place.
//
// The walk reads the descriptor with pread, leaving the position the file
// stream reads from untouched, and skips over the values instead of reading
// them. A count is reserved (and its memory mapped) only once the bytes it is
// made of are known to be in the file, so a length field claiming more than
// the file holds reserves nothing. The walk ends no later than the parse
// would end or fail: at a zero tag, at field number 0, at a wire type that
// protobuf refuses, at nesting deeper than protobuf's recursion limit, and
// at anything malformed. None of this changes what the parse reads.

namespace {

// Nested messages and groups below the top level that protobuf's parse
// accepts, its default recursion limit.
constexpr int kMaxDepth = 100;

class WireScanner {
 public:
  explicit WireScanner(int fd) : fd_(fd) {}

  int64_t position() const { return position_; }

  // True once the walk needed a byte that the file does not hold (its end,
  // the total-bytes limit, or a read error, where the parse's input ends too).
  bool reachedFileEnd() const { return reachedFileEnd_; }

  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // Moves past `count` bytes the caller need not see, within `end`.
  bool skip(uint64_t count, int64_t end) {
    // A varint read just before may already have run past `end`.
    if (position_ > end || count > static_cast<uint64_t>(end - position_)) return false;
    position_ += static_cast<int64_t>(count);
    return true;
  }

  // True when the file holds every byte before the current position.
  bool holdsBytesSoFar() {
    if (position_ <= windowEnd_) return true;
    uint8_t probe;
    if (position_ <= kTotalBytesLimit && pread(fd_, &probe, 1, position_ - 1) == 1) return true;
    reachedFileEnd_ = true;
    return false;
  }

 private:
  bool byte(uint8_t& b) {
    if (position_ < windowStart_ || position_ >= windowEnd_) {
      const ssize_t got =
          position_ < kTotalBytesLimit ? pread(fd_, window_, sizeof(window_), position_) : 0;
      if (got <= 0) {
        reachedFileEnd_ = true;
        return false;
      }
      windowStart_ = position_;
      windowEnd_ = position_ + got;
    }
    b = window_[position_ - windowStart_];
    ++position_;
    return true;
  }

  int fd_;
  int64_t position_ = 0;
  int64_t windowStart_ = 0;
  int64_t windowEnd_ = 0;
  bool reachedFileEnd_ = false;
  uint8_t window_[4096];
};

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

// Reads a field's tag. False at the end of the enclosing message and where
// the parse ends or fails: a zero tag, field number 0, wire types 6 and 7.
bool nextTag(WireScanner& in, int64_t end, uint32_t& field, uint32_t& wireType) {
  if (in.position() >= end) return false;
  uint64_t tag;
  if (!in.varint(tag) || tag > UINT32_MAX) return false;
  field = static_cast<uint32_t>(tag >> 3);
  wireType = static_cast<uint32_t>(tag & 7);
  return field != 0 && wireType <= kFixed32;
}

bool skipField(WireScanner& in, uint32_t field, uint32_t wireType, int64_t end, int depth);

// Skips the fields of a group up to its end tag, which must name its field.
bool skipGroup(WireScanner& in, uint32_t groupField, int64_t end, int depth) {
  if (depth > kMaxDepth) return false;
  uint32_t field, wireType;
  while (nextTag(in, end, field, wireType)) {
    if (wireType == kEndGroup) return field == groupField;
    if (!skipField(in, field, wireType, end, depth)) return false;
  }
  return false;
}

// Skips one field of a kind the walk does not descend into. `depth` is the
// nesting of the message that holds it.
bool skipField(WireScanner& in, uint32_t field, uint32_t wireType, int64_t end, int depth) {
  uint64_t length;
  switch (wireType) {
    case kVarint:
      return in.varint(length);
    case kFixed64:
      return in.skip(8, end);
    case kLengthDelimited:
      return in.varint(length) && in.skip(length, end);
    case kStartGroup:
      return skipGroup(in, field, end, depth + 1);
    case kFixed32:
      return in.skip(4, end);
    default:  // an end tag outside its group ends the message
      return false;
  }
}

// Reads the length of a nested message and returns where it ends.
bool nestedEnd(WireScanner& in, int64_t end, int64_t& nested) {
  uint64_t length;
  if (!in.varint(length) || in.position() > end ||
      length > static_cast<uint64_t>(end - in.position()))
    return false;
  nested = in.position() + static_cast<int64_t>(length);
  return true;
}

// Storage for an array the parse is about to fill from start to end. Huge
// pages cover the whole 2 MiB pages inside it, and every page is mapped in
// one call instead of one fault per page as the copying reaches it.
void prepareFill(void* start, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t hugeFirst = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t hugeLast = (begin + bytes) & ~(kHugePage - 1);
  if (hugeLast > hugeFirst)
    madvise(reinterpret_cast<void*>(hugeFirst), hugeLast - hugeFirst, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + bytes) & ~(kPage - 1);
  // Kernels without it refuse the advice and the parse faults pages in.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#endif
}

void reserveFloats(google::protobuf::RepeatedField<float>* data, uint64_t count) {
  if (count == 0 || count > static_cast<uint64_t>(INT32_MAX)) return;
  const int wanted = static_cast<int>(count);
  if (data->Capacity() >= wanted) return;
  // A fresh array of exactly this size; growing one that a reused blob
  // already has could double it instead.
  google::protobuf::RepeatedField<float> fresh;
  fresh.Reserve(wanted);
  prepareFill(fresh.mutable_data(), static_cast<size_t>(fresh.Capacity()) * sizeof(float));
  data->Swap(&fresh);
}

// Skips one value field of `valueSize` bytes (packed or single) and adds
// the values that the file holds whole to `count`.
bool skipValues(WireScanner& in, uint32_t wireType, size_t valueSize, int64_t end,
                int64_t& count) {
  uint64_t length = valueSize;
  if (wireType == kLengthDelimited && !in.varint(length)) return false;
  if (!in.skip(length, end) || !in.holdsBytesSoFar()) return false;
  count += static_cast<int64_t>(length / valueSize);
  return true;
}

// Walks one blob; `cut` describes it when the file ends inside it. Returns
// false when the walk must stop.
bool scanBlob(WireScanner& in, int64_t end, int depth, caffe::BlobProto* blob, CutBlob& cut) {
  constexpr uint32_t kData = caffe::BlobProto::kDataFieldNumber;
  constexpr uint32_t kDoubleData = caffe::BlobProto::kDoubleDataFieldNumber;
  if (depth > kMaxDepth) return false;
  int64_t data = 0;
  int64_t doubleData = 0;
  uint32_t field, wireType;
  bool whole = true;
  while (whole && nextTag(in, end, field, wireType)) {
    if (field == kData && (wireType == kLengthDelimited || wireType == kFixed32))
      whole = skipValues(in, wireType, sizeof(float), end, data);
    else if (field == kDoubleData && (wireType == kLengthDelimited || wireType == kFixed64))
      whole = skipValues(in, wireType, sizeof(double), end, doubleData);
    else
      whole = skipField(in, field, wireType, end, depth);
  }
  whole = whole && in.holdsBytesSoFar();
  if (in.reachedFileEnd()) {
    cut.found = true;
    cut.wholeData = data;
    cut.wholeDoubleData = doubleData;
  }
  if (whole) reserveFloats(blob->mutable_data(), static_cast<uint64_t>(data));
  return whole && in.position() == end;
}

// Walks the blobs of one layer (LayerParameter or V1LayerParameter).
template <typename Layer>
bool scanLayer(WireScanner& in, int64_t end, Layer* layer, uint32_t blobsField, CutBlob& cut) {
  constexpr int kDepth = 1;
  uint32_t field, wireType;
  while (nextTag(in, end, field, wireType)) {
    if (field == blobsField && wireType == kLengthDelimited) {
      int64_t blobEnd;
      if (!nestedEnd(in, end, blobEnd)) return false;
      cut.blobIndex = layer->blobs_size();
      if (!scanBlob(in, blobEnd, kDepth + 1, layer->add_blobs(), cut)) return false;
    } else if (!skipField(in, field, wireType, end, kDepth)) {
      return false;
    }
  }
  return in.position() == end;
}

template <typename Layer>
caffe::BlobProto* blobAt(google::protobuf::RepeatedPtrField<Layer>* layers, const CutBlob& cut) {
  if (cut.layerIndex >= layers->size()) return nullptr;
  Layer* layer = layers->Mutable(cut.layerIndex);
  if (cut.blobIndex >= layer->blobs_size()) return nullptr;
  return layer->mutable_blobs(cut.blobIndex);
}

template <typename T>
void keepFirst(google::protobuf::RepeatedField<T>* values, int64_t count) {
  if (values->size() > count) values->Truncate(static_cast<int>(count));
}

}  // namespace

CutBlob presizeTrainedModel(int fd, caffe::NetParameter* net) {
  constexpr uint32_t kLayer = caffe::NetParameter::kLayerFieldNumber;
  constexpr uint32_t kV1Layers = caffe::NetParameter::kLayersFieldNumber;
  constexpr int kDepth = 0;
  net->Clear();
  WireScanner in(fd);
  CutBlob cut;
  const int64_t end = kTotalBytesLimit;
  uint32_t field, wireType;
  while (!cut.found && nextTag(in, end, field, wireType)) {
    bool more;
    int64_t layerEnd;
    if (field == kLayer && wireType == kLengthDelimited) {
      cut.legacyLayer = false;
      cut.layerIndex = net->layer_size();
      more = nestedEnd(in, end, layerEnd) &&
             scanLayer(in, layerEnd, net->add_layer(), caffe::LayerParameter::kBlobsFieldNumber,
                       cut);
    } else if (field == kV1Layers && wireType == kLengthDelimited) {
      cut.legacyLayer = true;
      cut.layerIndex = net->layers_size();
      more = nestedEnd(in, end, layerEnd) &&
             scanLayer(in, layerEnd, net->add_layers(),
                       caffe::V1LayerParameter::kBlobsFieldNumber, cut);
    } else {
      more = skipField(in, field, wireType, end, kDepth);
    }
    if (!more) break;
  }
  // The parse starts by clearing again; what stays is the storage.
  net->Clear();
  return cut;
}

void dropCutValues(caffe::NetParameter* net, const CutBlob& cut) {
  if (!cut.found) return;
  caffe::BlobProto* blob = cut.legacyLayer ? blobAt(net->mutable_layers(), cut)
                                           : blobAt(net->mutable_layer(), cut);
  if (blob == nullptr) return;  // the parse stopped before reaching it
  keepFirst(blob->mutable_data(), cut.wholeData);
  keepFirst(blob->mutable_double_data(), cut.wholeDoubleData);
}
