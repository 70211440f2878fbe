// The straightforward reader the converter is measured against: protobuf's
// file and coded streams with the raised total-bytes limit, one whole-message
// parse into a NetParameter, then one pass that converts every blob's floats
// to int8 (scaled by 2^q, rounded half away from zero, low 8 bits kept) and
// writes them.
//
//   baseline MODEL OUTPUT [Q]      (Q defaults to 7)
//   baseline --parse-only MODEL    (the reader alone, for the break-down)

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "caffe.pb.h"

namespace {

int8_t roundToInt8(float x, float scale) {
  const float p = scale * x;
  const double d = static_cast<double>(p) + (x > 0.0f ? 0.5 : -0.5);
  if (!(d > -2147483649.0 && d < 2147483648.0)) return 0;  // INT32_MIN's low byte
  return static_cast<int8_t>(static_cast<int32_t>(d));
}

}  // namespace

int main(int argc, char** argv) {
  const bool parseOnly = argc > 1 && strcmp(argv[1], "--parse-only") == 0;
  if (parseOnly) {
    --argc;
    ++argv;
  }
  if (argc < (parseOnly ? 2 : 3)) {
    fprintf(stderr, "usage: %s MODEL OUTPUT [Q]\n       %s --parse-only MODEL\n", argv[0],
            argv[0]);
    return 2;
  }
  const int q = argc > 3 ? atoi(argv[3]) : 7;
  const float scale = std::ldexp(1.0f, q);

  caffe::NetParameter net;
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  bool ok;
  {
    google::protobuf::io::FileInputStream raw(fd);
    google::protobuf::io::CodedInputStream coded(&raw);
    coded.SetTotalBytesLimit(INT_MAX);
    ok = net.ParseFromCodedStream(&coded);
  }
  close(fd);
  if (!ok) {
    fprintf(stderr, "cannot parse %s\n", argv[1]);
    return 1;
  }
  if (parseOnly) return 0;

  FILE* out = fopen(argv[2], "wb");
  if (out == nullptr) {
    perror(argv[2]);
    return 1;
  }
  long long converted = 0;
  for (const caffe::LayerParameter& layer : net.layer()) {
    for (const caffe::BlobProto& blob : layer.blobs()) {
      std::vector<int8_t> values(static_cast<size_t>(blob.data_size()));
      for (int i = 0; i < blob.data_size(); ++i) values[i] = roundToInt8(blob.data(i), scale);
      fwrite(values.data(), 1, values.size(), out);
      converted += blob.data_size();
    }
  }
  if (fclose(out) != 0) {
    perror(argv[2]);
    return 1;
  }
  printf("converted %lld values\n", converted);
  return 0;
}
