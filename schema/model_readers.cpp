#include "model_readers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "caffe.pb.h"

namespace {

// Linux has no text mode, so the binary flag of other runtimes is a no-op.
constexpr int kReadOnly = O_RDONLY;
constexpr int kBinary = 0;

int _open(const char* fileName, int flags) { return ::open(fileName, flags); }
int _close(int fd) { return ::close(fd); }

// A file that cannot be opened or read must not pass for an empty one.
bool reportOpenFailure(const char* fileName) {
  printf("Could not open %s for reading : %s\n", fileName, strerror(errno));
  return false;
}

bool reportReadFailure(const char* fileName, int error) {
  printf("Could not read %s : %s\n", fileName, strerror(error));
  return false;
}

// The coded stream reads no byte past this offset.
constexpr int64_t kTotalBytesLimit = 2147483647;

// Sizing the float arrays before the parse.
//
// Left to itself the parse grows each blob's float array by doubling as the
// 8 KiB blocks of the file stream arrive, so every value is copied and its
// memory first touched about twice. A bounded walk of the wire format ahead
// of the parse finds how many floats each blob of the file holds and builds
// the message's skeleton (layers, blobs, arrays reserved at their final
// size). The parse clears the message first, which keeps the cleared layers
// and blobs for reuse in order and keeps each array's capacity, so it fills
// the reserved arrays in place.
//
// The walk reads the descriptor with pread, leaving the position the file
// stream reads from untouched, and skips over the values instead of reading
// them. A count is reserved (and its memory mapped) only once the bytes it is
// made of are known to be in the file, so a length field claiming more than
// the file holds reserves nothing. Anything the walk does not understand ends it; the parse
// then grows the remaining arrays as usual. None of this changes what the
// parse reads or reports.
class WireScanner {
 public:
  explicit WireScanner(int fd) : fd_(fd) {}

  int64_t position() const { return position_; }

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

  // True when the file holds every byte before `end`.
  bool holdsBytesBefore(int64_t end) {
    if (end <= windowEnd_) return true;
    uint8_t probe;
    return pread(fd_, &probe, 1, end - 1) == 1;
  }

 private:
  bool byte(uint8_t& b) {
    if (position_ < windowStart_ || position_ >= windowEnd_) {
      if (position_ >= kTotalBytesLimit) return false;
      const ssize_t got = pread(fd_, window_, sizeof(window_), position_);
      if (got <= 0) return false;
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
  uint8_t window_[4096];
};

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Skips one field of a type other than the ones the walk descends into.
bool skipField(WireScanner& in, uint32_t wireType, int64_t end) {
  uint64_t length;
  switch (wireType) {
    case kVarint:
      return in.varint(length);
    case kFixed64:
      return in.skip(8, end);
    case kLengthDelimited:
      return in.varint(length) && in.skip(length, end);
    case kFixed32:
      return in.skip(4, end);
    default:  // groups: not part of this schema's trained models
      return false;
  }
}

// Reads a field's tag, or reports that the message ends at `end`.
bool nextTag(WireScanner& in, int64_t end, uint32_t& field, uint32_t& wireType) {
  if (in.position() >= end) return false;
  uint64_t tag;
  if (!in.varint(tag) || tag > UINT32_MAX) return false;
  field = static_cast<uint32_t>(tag >> 3);
  wireType = static_cast<uint32_t>(tag & 7);
  return true;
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

// Returns false when the walk must stop.
bool scanBlob(WireScanner& in, int64_t end, caffe::BlobProto* blob) {
  constexpr uint32_t kData = caffe::BlobProto::kDataFieldNumber;
  uint64_t count = 0;
  uint32_t field, wireType;
  bool whole = true;
  while (whole && nextTag(in, end, field, wireType)) {
    if (field == kData && wireType == kLengthDelimited) {
      uint64_t length;
      whole = in.varint(length) && in.skip(length, end) && in.holdsBytesBefore(in.position());
      if (whole) count += length / sizeof(float);
    } else if (field == kData && wireType == kFixed32) {
      whole = in.skip(4, end);
      if (whole) ++count;
    } else {
      whole = skipField(in, wireType, end);
    }
  }
  if (whole && !in.holdsBytesBefore(in.position())) whole = false;
  if (whole) reserveFloats(blob->mutable_data(), count);
  return whole && in.position() == end;
}

// Walks the blobs of one layer (LayerParameter or V1LayerParameter).
template <typename Layer>
bool scanLayer(WireScanner& in, int64_t end, Layer* layer, uint32_t blobsField) {
  uint32_t field, wireType;
  while (nextTag(in, end, field, wireType)) {
    if (field == blobsField && wireType == kLengthDelimited) {
      int64_t blobEnd;
      if (!nestedEnd(in, end, blobEnd) || !scanBlob(in, blobEnd, layer->add_blobs())) return false;
    } else if (!skipField(in, wireType, end)) {
      return false;
    }
  }
  return in.position() == end;
}

void presizeTrainedModel(int fd, caffe::NetParameter* net) {
  constexpr uint32_t kLayer = caffe::NetParameter::kLayerFieldNumber;
  constexpr uint32_t kV1Layers = caffe::NetParameter::kLayersFieldNumber;
  net->Clear();
  WireScanner in(fd);
  const int64_t end = kTotalBytesLimit;
  uint32_t field, wireType;
  while (nextTag(in, end, field, wireType)) {
    bool more;
    int64_t layerEnd;
    if (field == kLayer && wireType == kLengthDelimited) {
      more = nestedEnd(in, end, layerEnd) &&
             scanLayer(in, layerEnd, net->add_layer(), caffe::LayerParameter::kBlobsFieldNumber);
    } else if (field == kV1Layers && wireType == kLengthDelimited) {
      more = nestedEnd(in, end, layerEnd) &&
             scanLayer(in, layerEnd, net->add_layers(),
                       caffe::V1LayerParameter::kBlobsFieldNumber);
    } else {
      more = skipField(in, wireType, end);
    }
    if (!more) break;
  }
  // The parse starts by clearing again; what stays is the storage.
  net->Clear();
}

}  // namespace

bool readTextModel(const char* fileName, google::protobuf::Message* message) {
  using namespace google::protobuf;
  bool ok;
  int fd = _open(fileName, kReadOnly);
  if (fd < 0) {
    ok = reportOpenFailure(fileName);
  } else {
    auto* input = new io::FileInputStream(fd, -1);
    ok = TextFormat::Parse(input, message);
    int readError = input->GetErrno();
    delete input;
    _close(fd);
    if (readError != 0) ok = reportReadFailure(fileName, readError);
  }
  if (!ok) printf("ERROR: Reading text proto file\n");
  return ok;
}

bool readBinaryModel(const char* fileName, google::protobuf::MessageLite* message) {
  using namespace google::protobuf;
  bool ok;
  int fd = _open(fileName, kReadOnly | kBinary);
  if (fd < 0) {
    ok = reportOpenFailure(fileName);
  } else {
    if (auto* net = dynamic_cast<caffe::NetParameter*>(message)) presizeTrainedModel(fd, net);
    auto* rawInput = new io::FileInputStream(fd, -1);
    auto* codedInput = new io::CodedInputStream(rawInput);
    // Trained models run far beyond the default limit. This protobuf release
    // takes no warning threshold; its default limit is already this value.
    codedInput->SetTotalBytesLimit(kTotalBytesLimit);
    ok = message->ParseFromCodedStream(codedInput);
    // The coded stream hands its unused bytes back to the file stream, so it
    // must go first.
    delete codedInput;
    int readError = rawInput->GetErrno();
    delete rawInput;
    _close(fd);
    if (readError != 0) ok = reportReadFailure(fileName, readError);
  }
  if (!ok) printf("ERROR: Reading binary proto file\n");
  return ok;
}
