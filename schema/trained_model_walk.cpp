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
// the file holds reserves nothing.
//
// It reads the wire format as protobuf's parse does (3.21), also where that
// parse is lenient, so that both end in the same field:
// - a tag is a varint of at most 5 bytes, of which the low 32 bits count;
// - a length is a varint of at most 5 bytes below 2^31 - 16;
// - a nested message ends where its own length says, even past the end of
//   the message holding it; the holder then fails right after it, and so
//   does a field of any kind that ran past its holder's end;
// - the input ends at the file's end or at the total-bytes limit, whichever
//   comes first, and a field running past it is cut there;
// - a zero tag, field number 0, wire types 6 and 7, an end-group tag that
//   closes no group and nesting deeper than the recursion limit end the
//   parse (successfully at the top level for the zero and end-group tags).
// None of this changes what the parse reads.
//
// It descends into what the importer reads of a trained model: the layers,
// their blobs, and a `layer` entry's name and `quantization_param`. Every
// other nested message (a blob's shape, a layer's other settings) it skips
// by its length, and every group it steps through to its end tag. The parse
// can fail inside those where the walk sees nothing wrong, or complete one
// of their values from past the end. Nothing read there is used, but the
// parse then reads nothing after them, a layer's later name included; that
// the parsed message itself tells (see dropValuesPastWalk).
//
// Where the input ends, the parse completes the one field that the end cuts
// at each level (tag, length and value) from its leftover bytes, and fails
// right after it. The walk notes which field that is, so that nothing read
// from those bytes is used.

namespace {

// Nested messages and groups below the top level that protobuf's parse
// accepts, its default recursion limit.
constexpr int kMaxDepth = 100;

// The parse refuses lengths this close to 2^31, its guard for the 16 bytes
// of slack it reads ahead.
constexpr uint64_t kMaxLength = INT32_MAX - 16;

class WireScanner {
 public:
  WireScanner(int fd, int64_t inputEnd) : fd_(fd), inputEnd_(inputEnd) {}

  int64_t position() const { return position_; }

  // True once the walk needed a byte past the end of the parse's input (the
  // file's end, the total-bytes limit, or a read error, where the parse's
  // input ends too).
  bool cut() const { return cut_; }

  // True when the input holds no byte at the current position.
  bool atInputEnd() { return !load(); }

  // A varint of at most `maxBytes` bytes: 10 for values, 5 for tags and
  // lengths, as the parse reads them.
  bool varint(uint64_t& value, int maxBytes = 10) {
    value = 0;
    for (int i = 0; i < maxBytes; ++i) {
      uint8_t b;
      if (!byte(b)) return false;
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  // On failure `tag` holds the bits of the bytes read so far.
  bool tag(uint32_t& tag) {
    uint64_t value;
    const bool whole = varint(value, 5);
    tag = static_cast<uint32_t>(value);
    return whole;
  }

  bool length(uint64_t& length) { return varint(length, 5) && length <= kMaxLength; }

  // Moves past bytes the walk need not see; holdsBytesSoFar tells whether
  // the input had them.
  void skip(uint64_t count) { position_ += static_cast<int64_t>(count); }

  // True when the input holds every byte before the current position.
  bool holdsBytesSoFar() {
    if (position_ > inputEnd_) {
      cut_ = true;
      return false;
    }
    if (position_ <= windowEnd_) return true;
    uint8_t probe;
    if (pread(fd_, &probe, 1, position_ - 1) == 1) return true;
    cut_ = true;
    return false;
  }

 private:
  // Makes the window cover the current position; false when the input has
  // no byte there.
  bool load() {
    if (position_ >= windowStart_ && position_ < windowEnd_) return true;
    if (position_ >= inputEnd_) return false;
    const int64_t room = inputEnd_ - position_;
    const size_t want = room < static_cast<int64_t>(sizeof(window_)) ? static_cast<size_t>(room)
                                                                      : sizeof(window_);
    const ssize_t got = pread(fd_, window_, want, position_);
    if (got <= 0) return false;
    windowStart_ = position_;
    windowEnd_ = position_ + got;
    return true;
  }

  bool byte(uint8_t& b) {
    if (!load()) {
      cut_ = true;
      return false;
    }
    b = window_[position_ - windowStart_];
    ++position_;
    return true;
  }

  int fd_;
  int64_t inputEnd_;
  int64_t position_ = 0;
  int64_t windowStart_ = 0;
  int64_t windowEnd_ = 0;
  bool cut_ = false;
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

// How the walk of a message or field ended: Ended where the parse goes on
// (or, for a whole message, ends it without fault), Stopped where the parse
// fails, Cut where the input ends inside it.
enum class Walk { Ended, Stopped, Cut };

Walk failure(const WireScanner& in) { return in.cut() ? Walk::Cut : Walk::Stopped; }

// What a sequence of fields belongs to, which decides how it may end.
enum class Frame { TopLevel, Nested, Group };

struct FieldsEnd {
  Walk walk;
  uint32_t field = 0;  // the field it ended in, 0 when it ended between fields or in a tag
  uint32_t wireType = 0;
  // Where the input ended inside a tag: the bits of its bytes so far, and
  // their count (0 when it ended between fields).
  uint32_t tagSoFar = 0;
  int tagBytesSoFar = 0;
};

// Whether a tag cut after `bytes` bytes holding the bits `soFar` can read,
// once the parse completes it from bytes past the end, as the tag of `field`
// with `wireType`. Only its low 7 bits per byte read are in the file; the
// rest can be anything.
bool tagCouldBe(uint32_t soFar, int bytes, uint32_t field, uint32_t wireType) {
  if (bytes <= 0 || bytes >= 5) return false;
  const uint32_t wanted = field << 3 | wireType;
  return (wanted & ((uint32_t{1} << (7 * bytes)) - 1)) == soFar;
}

// Walks fields up to the end of their frame. `end` is where the enclosing
// length-delimited message ends (the top level has none); `groupField`
// names the group whose end tag closes a Group frame. `onField` walks one
// field after its tag and returns Ended to go on.
template <typename OnField>
FieldsEnd walkFields(WireScanner& in, Frame frame, int64_t end, uint32_t groupField,
                     OnField&& onField) {
  for (;;) {
    if (frame == Frame::TopLevel) {
      if (in.atInputEnd()) return {Walk::Ended, 0};
    } else if (in.position() >= end) {
      // Landing on a message's end closes it; a group must close itself.
      const bool closes = frame == Frame::Nested && in.position() == end;
      return {closes ? Walk::Ended : Walk::Stopped, 0};
    }
    uint32_t tag;
    const int64_t tagStart = in.position();
    if (!in.tag(tag)) {
      FieldsEnd cutTag{failure(in)};
      cutTag.tagSoFar = tag;
      cutTag.tagBytesSoFar = static_cast<int>(in.position() - tagStart);
      return cutTag;
    }
    const uint32_t field = tag >> 3;
    const uint32_t wireType = tag & 7;
    if (tag == 0 || wireType == kEndGroup) {
      const bool closes = frame == Frame::TopLevel ||
                          (frame == Frame::Group && wireType == kEndGroup && field == groupField);
      return {closes ? Walk::Ended : Walk::Stopped, 0};
    }
    if (field == 0 || wireType > kFixed32) return {Walk::Stopped, 0};
    const Walk walk = onField(field, wireType);
    if (walk != Walk::Ended) return {walk, field, wireType};
    if (!in.holdsBytesSoFar()) return {Walk::Cut, field, wireType};
  }
}

// Skips one field of a kind the walk does not descend into. `end` and
// `depth` are the end and the nesting of the message that holds it.
Walk skipField(WireScanner& in, uint32_t field, uint32_t wireType, int64_t end, int depth) {
  uint64_t value;
  switch (wireType) {
    case kVarint:
      return in.varint(value) ? Walk::Ended : failure(in);
    case kFixed64:
      in.skip(8);
      return Walk::Ended;
    case kLengthDelimited:
      if (!in.length(value)) return failure(in);
      in.skip(value);
      return Walk::Ended;
    case kStartGroup:
      if (depth + 1 > kMaxDepth) return Walk::Stopped;
      // A group has no length of its own and ends inside its holder.
      return walkFields(in, Frame::Group, end, field,
                        [&](uint32_t f, uint32_t w) { return skipField(in, f, w, end, depth + 1); })
          .walk;
    default:  // kFixed32
      in.skip(4);
      return Walk::Ended;
  }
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

void reserveFloats(google::protobuf::RepeatedField<float>* data, int64_t count) {
  if (count <= 0 || count > INT32_MAX) return;
  const int wanted = static_cast<int>(count);
  if (data->Capacity() >= wanted) return;
  // A fresh array of exactly this size; growing one that a reused blob
  // already has could double it instead.
  google::protobuf::RepeatedField<float> fresh;
  fresh.Reserve(wanted);
  prepareFill(fresh.mutable_data(), static_cast<size_t>(fresh.Capacity()) * sizeof(float));
  data->Swap(&fresh);
}

// Walks one value field of `valueSize` bytes (packed or single) and adds the
// values that the input holds whole to `count`.
Walk walkValues(WireScanner& in, uint32_t wireType, uint64_t valueSize, int64_t& count) {
  uint64_t length = valueSize;
  if (wireType == kLengthDelimited && !in.length(length)) return failure(in);
  in.skip(length);
  if (!in.holdsBytesSoFar()) return Walk::Cut;
  count += static_cast<int64_t>(length / valueSize);
  // The parse keeps the whole values of a packed run whose length leaves a
  // part of one over, then fails.
  return length % valueSize == 0 ? Walk::Ended : Walk::Stopped;
}

// Walks one blob whose length has been read; `at` describes it when the walk
// ends inside it.
Walk walkBlob(WireScanner& in, int64_t end, int depth, caffe::BlobProto* blob, WalkEnd& at) {
  constexpr uint32_t kData = caffe::BlobProto::kDataFieldNumber;
  constexpr uint32_t kDoubleData = caffe::BlobProto::kDoubleDataFieldNumber;
  int64_t data = 0;
  int64_t doubleData = 0;
  Walk walk = Walk::Stopped;
  if (depth <= kMaxDepth) {
    walk = walkFields(in, Frame::Nested, end, 0, [&](uint32_t field, uint32_t wireType) {
             if (field == kData && (wireType == kLengthDelimited || wireType == kFixed32))
               return walkValues(in, wireType, sizeof(float), data);
             if (field == kDoubleData && (wireType == kLengthDelimited || wireType == kFixed64))
               return walkValues(in, wireType, sizeof(double), doubleData);
             return skipField(in, field, wireType, end, depth);
           }).walk;
  }
  reserveFloats(blob->mutable_data(), data);
  if (walk != Walk::Ended) {
    at.inBlob = true;
    at.wholeData = data;
    at.wholeDoubleData = doubleData;
  }
  return walk;
}

// Walks a packed run of varints whose tag has been read. The parse reads its
// last value to that value's end, also where this lies past the run's end
// (it then fails) and past the input's end.
Walk walkPackedVarints(WireScanner& in) {
  uint64_t length;
  if (!in.length(length)) return failure(in);
  const int64_t end = in.position() + static_cast<int64_t>(length);
  while (in.position() < end) {
    uint64_t value;
    if (!in.varint(value)) return failure(in);
  }
  return in.position() == end ? Walk::Ended : Walk::Stopped;
}

// Walks a layer's `quantization_param` whose length has been read, field by
// field as the parse reads it: a varint that begins inside it may run past
// its end, and so past the input's end where its length ends there.
Walk walkQuantization(WireScanner& in, int64_t end, int depth) {
  constexpr uint32_t kFlLayerIn = caffe::QuantizationParameter::kFlLayerInFieldNumber;
  constexpr uint32_t kUnsignedLayerIn = caffe::QuantizationParameter::kUnsignedLayerInFieldNumber;
  return walkFields(in, Frame::Nested, end, 0, [&](uint32_t field, uint32_t wireType) {
           if ((field == kFlLayerIn || field == kUnsignedLayerIn) && wireType == kLengthDelimited)
             return walkPackedVarints(in);
           return skipField(in, field, wireType, end, depth);
         }).walk;
}

// The fields of a layer entry that the walk looks into. The importer reads
// the name and the quantization settings of `layer` entries only; for
// old-style entries those are 0, which no field carries.
struct LayerFields {
  uint32_t blobs;
  uint32_t name;
  uint32_t quantization;
};
constexpr LayerFields kLayerFields{caffe::LayerParameter::kBlobsFieldNumber,
                                   caffe::LayerParameter::kNameFieldNumber,
                                   caffe::LayerParameter::kQuantizationParamFieldNumber};
constexpr LayerFields kV1LayerFields{caffe::V1LayerParameter::kBlobsFieldNumber, 0, 0};

// Whether the input's end, falling inside a layer's fields as `fields`
// says, may have made up the length-delimited field `field` of that layer.
bool endMayMakeUp(const FieldsEnd& fields, uint32_t field) {
  if (fields.walk != Walk::Cut || field == 0) return false;
  if (fields.field == 0)
    return tagCouldBe(fields.tagSoFar, fields.tagBytesSoFar, field, kLengthDelimited);
  return fields.field == field && fields.wireType == kLengthDelimited;
}

// Walks one layer entry (LayerParameter or V1LayerParameter) whose tag has
// been read, building its skeleton in `layers`.
template <typename Layer>
Walk walkLayer(WireScanner& in, google::protobuf::RepeatedPtrField<Layer>* layers,
               const LayerFields& known, WalkEnd& at) {
  constexpr int kDepth = 1;
  uint64_t entryLength;
  if (!in.length(entryLength)) {
    // Cut in its length, the entry holds no name from the file.
    at.nameNotHeld = known.name != 0 && in.cut();
    return failure(in);
  }
  const int64_t end = in.position() + static_cast<int64_t>(entryLength);
  Layer* layer = layers->Add();
  bool wholeName = false;
  // Protobuf marks the name as read before it reads the name's length. Where
  // that length is malformed, or the name runs past its entry, the parse
  // fails there holding an empty name or one made of bytes past the entry.
  bool brokenName = false;
  const FieldsEnd fields =
      walkFields(in, Frame::Nested, end, 0, [&](uint32_t field, uint32_t wireType) {
        if (field == known.name && wireType == kLengthDelimited) {
          const Walk walk = skipField(in, field, wireType, end, kDepth);
          const bool withinEntry = walk == Walk::Ended && in.position() <= end;
          brokenName = brokenName || (walk != Walk::Cut && !withinEntry);
          wholeName = wholeName || (withinEntry && in.holdsBytesSoFar());
          return walk;
        }
        if (wireType != kLengthDelimited || (field != known.blobs && field != known.quantization))
          return skipField(in, field, wireType, end, kDepth);
        uint64_t length;
        if (field == known.quantization) {
          if (!in.length(length)) return failure(in);
          return walkQuantization(in, in.position() + static_cast<int64_t>(length), kDepth + 1);
        }
        // The parse adds the blob before it reads the blob's length.
        ++at.blobs;
        caffe::BlobProto* blob = layer->add_blobs();
        if (!in.length(length)) {
          at.inBlob = true;
          return failure(in);
        }
        return walkBlob(in, in.position() + static_cast<int64_t>(length), kDepth + 1, blob, at);
      });
  // A name is in doubt where the end comes before any whole one, where the
  // parse may have completed one from past the end, and where it failed
  // inside one.
  at.nameNotHeld = (known.name != 0 && fields.walk == Walk::Cut && !wholeName) || brokenName ||
                   (!at.inBlob && endMayMakeUp(fields, known.name));
  if (!at.inBlob) at.quantizationCut = endMayMakeUp(fields, known.quantization);
  return fields.walk;
}

template <typename T>
void keepFirst(google::protobuf::RepeatedPtrField<T>* items, int count) {
  if (items->size() > count) items->DeleteSubrange(count, items->size() - count);
}

template <typename T>
void keepFirst(google::protobuf::RepeatedField<T>* values, int64_t count) {
  if (values->size() > count) values->Truncate(static_cast<int>(count));
}

// Within the layer that the walk ended in; returns that layer, or null
// where the parse stopped before it.
template <typename Layer>
Layer* dropInLayer(google::protobuf::RepeatedPtrField<Layer>* layers, int reached,
                   const WalkEnd& end) {
  if (reached == 0 || layers->size() < reached) return nullptr;
  Layer* layer = layers->Mutable(reached - 1);
  keepFirst(layer->mutable_blobs(), end.blobs);
  if (end.inBlob && end.blobs > 0 && layer->blobs_size() == end.blobs) {
    caffe::BlobProto* blob = layer->mutable_blobs(end.blobs - 1);
    keepFirst(blob->mutable_data(), end.wholeData);
    keepFirst(blob->mutable_double_data(), end.wholeDoubleData);
  }
  return layer;
}

}  // namespace

WalkEnd presizeTrainedModel(int fd, caffe::NetParameter* net, int64_t streamLimit) {
  constexpr uint32_t kLayer = caffe::NetParameter::kLayerFieldNumber;
  constexpr uint32_t kV1Layers = caffe::NetParameter::kLayersFieldNumber;
  constexpr int kDepth = 0;
  net->Clear();
  WireScanner in(fd, streamLimit);
  WalkEnd at;
  const FieldsEnd fields =
      walkFields(in, Frame::TopLevel, INT64_MAX, 0, [&](uint32_t field, uint32_t wireType) {
        const bool legacy = field == kV1Layers;
        if ((field != kLayer && !legacy) || wireType != kLengthDelimited)
          return skipField(in, field, wireType, INT64_MAX, kDepth);
        // As with blobs, the parse adds the layer before reading its length.
        ++(legacy ? at.legacyLayers : at.layers);
        at.blobs = 0;
        const Walk walk = legacy ? walkLayer(in, net->mutable_layers(), kV1LayerFields, at)
                                 : walkLayer(in, net->mutable_layer(), kLayerFields, at);
        if (walk != Walk::Ended) {
          at.inLayer = true;
          at.legacyLayer = legacy;
        }
        return walk;
      });
  at.clean = fields.walk == Walk::Ended;
  at.cleanAtLimit = at.clean && in.position() == streamLimit;
  // The parse starts by clearing again; what stays is the storage.
  net->Clear();
  return at;
}

void dropValuesPastWalk(caffe::NetParameter* net, const WalkEnd& end) {
  // Protobuf records whether it read a layer's name. The last layer it
  // reached lacks one where the parse stopped in it before the name, also at
  // a fault inside a setting that the walk skips by its length; the empty
  // name would then match a nameless layer of the description. The importer
  // reads no old-style entries, so the rule looks at the last `layer` entry
  // whatever old-style ones follow it.
  const int reached = net->layer_size();
  if (reached > 0 && !net->layer(reached - 1).has_name())
    keepFirst(net->mutable_layer(), reached - 1);
  if (end.clean) return;
  keepFirst(net->mutable_layer(), end.layers);
  keepFirst(net->mutable_layers(), end.legacyLayers);
  if (!end.inLayer) return;
  if (end.legacyLayer) {
    dropInLayer(net->mutable_layers(), end.legacyLayers, end);
    return;
  }
  caffe::LayerParameter* layer = dropInLayer(net->mutable_layer(), end.layers, end);
  if (layer == nullptr) return;
  // A made-up name, or the empty name of a layer cut before its name, could
  // match a layer of the description, which would then take this layer's
  // blobs and settings; the importer reads a trained layer's fraction bits
  // from its settings.
  if (end.nameNotHeld)
    keepFirst(net->mutable_layer(), end.layers - 1);
  else if (end.quantizationCut)
    layer->clear_quantization_param();
}
