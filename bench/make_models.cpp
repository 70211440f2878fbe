// Writes benchmark networks: a description (protobuf text, with
// quantization_param on every layer that reads one) and a trained model
// (protobuf binary) whose blobs have the shapes a trained network of that
// architecture would carry, filled with deterministic pseudo-random values.
//
//   make_models OUT_DIR NAME...    NAME: mobilenet-v1 resnet-50 vgg-16 vgg-16-wide
//
// The trained model is streamed one layer at a time, so even the largest
// network needs no more memory than its largest layer.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/wire_format_lite.h>

#include "caffe.pb.h"

namespace {

using google::protobuf::internal::WireFormatLite;

// Fraction bits shared by every quantised layer: weights scaled by 2^7,
// activations by 2^4, so biases by 2^11; all well inside 0..30.
constexpr int kWeightBits = 7;
// Every quantised layer uses this both for each fl_layer_in entry and for fl_layer_out, so inputs
// and outputs carry the same fraction count.
constexpr int kActivationBits = 4;

// One trained layer as writeTrainedModel streams it: one blob is written per entry of blobShapes,
// in order, and its element count is the product of that shape's dims.
struct TrainedLayer {
  std::string name;
  std::string type;
  std::vector<std::vector<int64_t>> blobShapes;
  // writeTrainedModel turns this into the bound sqrt(3 / fanIn): a 3 x 3 convolution over 64
  // channels has fanIn 576 and bound about 0.072, while BatchNorm and Scale pass 1 and get about
  // 1.73.
  int64_t fanIn;  // scales the pseudo-random weights
};

// Keeps two records side by side: net_ gets one layer per call, while trained_ gets entries only
// from conv, innerProduct and batchNormScale, in call order, so the trained layers follow the
// description's order.
class NetworkBuilder {
 public:
  // The network's single input is the blob "data", which the first layer of every builder function
  // reads as its bottom.
  NetworkBuilder(const std::string& name, std::vector<int64_t> inputShape) {
    net_.set_name(name);
    net_.add_input("data");
    auto* shape = net_.add_input_shape();
    for (int64_t d : inputShape) shape->add_dim(d);
  }

  // Convolution reading `inChannels` channels; returns its top name.
  std::string conv(const std::string& name, const std::string& bottom, int inChannels, int out,
                   int kernel, int stride, int pad, bool bias, int group = 1) {
    // The top takes the layer's own name, which is why the name is returned for the caller to
    // chain into the next layer.
    auto* layer = add(name, "Convolution", {bottom}, {name});
    auto* p = layer->mutable_convolution_param();
    p->set_num_output(out);
    p->add_kernel_size(kernel);
    // Stride 1, pad 0 and group 1 are left out of the parameter, so only non-default values show
    // in the text.
    if (stride != 1) p->add_stride(stride);
    if (pad != 0) p->add_pad(pad);
    if (group != 1) p->set_group(group);
    p->set_bias_term(bias);
    quantize(layer, 1, true);
    // Integer division per group; a depthwise layer with group equal to inChannels, say 32, gets
    // weights {32, 1, 3, 3} and fanIn 9.
    const int64_t inPerGroup = inChannels / group;
    TrainedLayer t{name, "Convolution", {{out, inPerGroup, kernel, kernel}},
                   inPerGroup * kernel * kernel};
    // The bias blob, when present, always follows the weights as the second blob.
    if (bias) t.blobShapes.push_back({out});
    trained_.push_back(t);
    return name;
  }

  std::string innerProduct(const std::string& name, const std::string& bottom, int out,
                           int64_t inputCount) {
    auto* layer = add(name, "InnerProduct", {bottom}, {name});
    layer->mutable_inner_product_param()->set_num_output(out);
    quantize(layer, 1, true);
    // The builder does not track shapes, so the caller supplies inputCount; weights are {out,
    // inputCount} and a bias {out} is always added.
    trained_.push_back({name, "InnerProduct", {{out, inputCount}, {out}}, inputCount});
    return name;
  }

  // In-place layers on `top`.
  void relu(const std::string& name, const std::string& top) {
    // Zero inputs means no fl_layer_in entry at all, only fl_layer_out; nothing is added to
    // trained_.
    quantize(add(name, "ReLU", {top}, {top}), 0, false);
  }
  void batchNormScale(const std::string& bnName, const std::string& scaleName,
                      const std::string& top, int channels) {
    // Neither layer gets a quantization_param; BatchNorm carries two per-channel blobs and one
    // single-value blob, Scale two per-channel blobs because its bias term is on.
    add(bnName, "BatchNorm", {top}, {top});
    trained_.push_back({bnName, "BatchNorm", {{channels}, {channels}, {1}}, 1});
    add(scaleName, "Scale", {top}, {top})->mutable_scale_param()->set_bias_term(true);
    trained_.push_back({scaleName, "Scale", {{channels}, {channels}}, 1});
  }
  void dropout(const std::string& name, const std::string& top) {
    // Adds no quantization_param and no trained entry.
    add(name, "Dropout", {top}, {top})->mutable_dropout_param()->set_dropout_ratio(0.5f);
  }

  std::string pool(const std::string& name, const std::string& bottom, bool average, int kernel,
                   int stride, bool global = false) {
    auto* layer = add(name, "Pooling", {bottom}, {name});
    auto* p = layer->mutable_pooling_param();
    p->set_pool(average ? caffe::PoolingParameter::AVE : caffe::PoolingParameter::MAX);
    // With global pooling, kernel and stride are not written, so callers pass 0 for both.
    if (global) {
      p->set_global_pooling(true);
    } else {
      p->set_kernel_size(kernel);
      p->set_stride(stride);
    }
    quantize(layer, 1, false);
    return name;
  }

  std::string eltwiseSum(const std::string& name, const std::string& a, const std::string& b) {
    auto* layer = add(name, "Eltwise", {a, b}, {name});
    layer->mutable_eltwise_param()->set_operation(caffe::EltwiseParameter::SUM);
    // Two inputs give two fl_layer_in entries, one per summed blob.
    quantize(layer, 2, false);
    return name;
  }

  void softmax(const std::string& name, const std::string& bottom) {
    // Softmax gets neither a quantization_param nor trained blobs.
    add(name, "Softmax", {bottom}, {name});
  }

  const caffe::NetParameter& description() const { return net_; }
  const std::vector<TrainedLayer>& trained() const { return trained_; }

 private:
  caffe::LayerParameter* add(const std::string& name, const std::string& type,
                             std::initializer_list<std::string> bottoms,
                             std::initializer_list<std::string> tops) {
    auto* layer = net_.add_layer();
    layer->set_name(name);
    layer->set_type(type);
    for (const auto& b : bottoms) layer->add_bottom(b);
    for (const auto& t : tops) layer->add_top(t);
    return layer;
  }

  // Appends one fl_layer_in per input, all equal to kActivationBits, and sets fl_weights only for
  // layers with trained weights.
  static void quantize(caffe::LayerParameter* layer, int inputs, bool weighted) {
    auto* q = layer->mutable_quantization_param();
    for (int i = 0; i < inputs; ++i) q->add_fl_layer_in(kActivationBits);
    q->set_fl_layer_out(kActivationBits);
    if (weighted) q->set_fl_weights(kWeightBits);
  }

  caffe::NetParameter net_;
  std::vector<TrainedLayer> trained_;
};

// VGG-16 with a configurable classifier width (4096 in the real network).
NetworkBuilder vgg16(const std::string& name, int classifierWidth) {
  NetworkBuilder b(name, {1, 3, 224, 224});
  const int widths[] = {64, 128, 256, 512, 512};
  const int convs[] = {2, 2, 3, 3, 3};
  std::string top = "data";
  int channels = 3;
  for (int s = 0; s < 5; ++s) {
    for (int c = 1; c <= convs[s]; ++c) {
      const std::string id = std::to_string(s + 1) + "_" + std::to_string(c);
      top = b.conv("conv" + id, top, channels, widths[s], 3, 1, 1, true);
      channels = widths[s];
      b.relu("relu" + id, top);
    }
    // Five 2 x 2, stride 2 poolings halve 224 five times, down to 7.
    top = b.pool("pool" + std::to_string(s + 1), top, false, 2, 2);
  }
  // The trained fc6 covers the whole 512 x 7 x 7 input.
  top = b.innerProduct("fc6", top, classifierWidth, 512 * 7 * 7);
  b.relu("relu6", top);
  b.dropout("drop6", top);
  top = b.innerProduct("fc7", top, classifierWidth, classifierWidth);
  b.relu("relu7", top);
  b.dropout("drop7", top);
  top = b.innerProduct("fc8", top, 1000, classifierWidth);
  b.softmax("prob", top);
  return b;
}

// Bottleneck residual network: 3, 4, 6 and 3 blocks.
NetworkBuilder resnet50() {
  NetworkBuilder b("ResNet-50", {1, 3, 224, 224});
  std::string top = b.conv("conv1", "data", 3, 64, 7, 2, 3, false);
  b.batchNormScale("bn_conv1", "scale_conv1", top, 64);
  b.relu("conv1_relu", top);
  top = b.pool("pool1", top, false, 3, 2);
  int channels = 64;
  const int blocks[] = {3, 4, 6, 3};
  const int widths[] = {64, 128, 256, 512};
  const char* parts[] = {"2a", "2b", "2c"};
  for (int s = 0; s < 4; ++s) {
    for (int k = 0; k < blocks[s]; ++k) {
      // Stage number plus block letter, e.g. s = 1, k = 2 gives "3c".
      const std::string id = std::to_string(s + 2) + static_cast<char>('a' + k);
      const std::string res = "res" + id;
      // Only the first block of stages 3 to 5 downsamples; stage 2 keeps stride 1.
      const int stride = (k == 0 && s > 0) ? 2 : 1;
      const int outChannels = widths[s] * 4;
      std::string shortcut = top;
      // The first block of each stage changes the channel count (64 to 256 in stage 2), so its
      // shortcut is a 1 x 1 projection convolution rather than the block's input.
      if (k == 0) {
        shortcut = b.conv(res + "_branch1", top, channels, outChannels, 1, stride, 0, false);
        b.batchNormScale("bn" + id + "_branch1", "scale" + id + "_branch1", shortcut,
                         outChannels);
      }
      std::string branch = top;
      int branchChannels = channels;
      for (int p = 0; p < 3; ++p) {
        // Parts 2a, 2b and 2c are 1 x 1, 3 x 3 with pad 1, and 1 x 1 expanding to four times the
        // width; in stage 3 that is 128, 128, 512.
        const int out = p == 2 ? outChannels : widths[s];
        const std::string name = res + "_branch" + parts[p];
        branch = b.conv(name, branch, branchChannels, out, p == 1 ? 3 : 1, p == 0 ? stride : 1,
                        p == 1 ? 1 : 0, false);
        branchChannels = out;
        b.batchNormScale("bn" + id + "_branch" + parts[p], "scale" + id + "_branch" + parts[p],
                         branch, out);
        // The last part has no ReLU of its own; the one after the sum follows it.
        if (p < 2) b.relu(name + "_relu", branch);
      }
      top = b.eltwiseSum(res, shortcut, branch);
      b.relu(res + "_relu", top);
      channels = outChannels;
    }
  }
  top = b.pool("pool5", top, true, 0, 0, true);
  // Global pooling leaves one value per channel, so the classifier reads channels inputs, 2048
  // after the last stage.
  top = b.innerProduct("fc1000", top, 1000, channels);
  b.softmax("prob", top);
  return b;
}

// Depthwise-separable network: a full convolution, then 13 pairs of a
// 3 x 3 depthwise and a 1 x 1 pointwise convolution.
NetworkBuilder mobilenetV1() {
  NetworkBuilder b("MobileNet-v1", {1, 3, 224, 224});
  std::string top = b.conv("conv1", "data", 3, 32, 3, 2, 1, false);
  b.batchNormScale("conv1/bn", "conv1/scale", top, 32);
  b.relu("relu1", top);
  struct Pair {
    const char* id;
    int out;
    int stride;
  };
  const Pair pairs[] = {{"2_1", 64, 1},  {"2_2", 128, 2},  {"3_1", 128, 1}, {"3_2", 256, 2},
                        {"4_1", 256, 1}, {"4_2", 512, 2},  {"5_1", 512, 1}, {"5_2", 512, 1},
                        {"5_3", 512, 1}, {"5_4", 512, 1},  {"5_5", 512, 1}, {"5_6", 1024, 2},
                        {"6", 1024, 1}};
  int channels = 32;
  for (const Pair& pair : pairs) {
    const std::string id = pair.id;
    // Depthwise: group equals the channel count and the output keeps it, so each filter sees one
    // channel.
    top = b.conv("conv" + id + "/dw", top, channels, channels, 3, pair.stride, 1, false, channels);
    b.batchNormScale("conv" + id + "/dw/bn", "conv" + id + "/dw/scale", top, channels);
    b.relu("relu" + id + "/dw", top);
    // Pointwise 1 x 1 convolution that changes the width to pair.out for the next pair.
    top = b.conv("conv" + id + "/sep", top, channels, pair.out, 1, 1, 0, false);
    b.batchNormScale("conv" + id + "/sep/bn", "conv" + id + "/sep/scale", top, pair.out);
    b.relu("relu" + id + "/sep", top);
    channels = pair.out;
  }
  top = b.pool("pool6", top, true, 0, 0, true);
  top = b.innerProduct("fc7", top, 1000, channels);
  b.softmax("prob", top);
  return b;
}

// xorshift64*: fast, deterministic, good enough for weights.
class Random {
 public:
  // Setting the low bit keeps the state nonzero; a zero state would stay zero under the shifts and
  // XORs.
  explicit Random(uint64_t seed) : state_(seed | 1) {}
  // Uniform in [-1, 1).
  float next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const uint64_t bits = state_ * 0x2545F4914F6CDD1DULL;
    // The high 32 bits are read as a signed int32 and scaled by 2^-31, centring the values on
    // zero.
    return static_cast<float>(static_cast<int32_t>(bits >> 32)) * (1.0f / 2147483648.0f);
  }

 private:
  uint64_t state_;
};

// Records the shape dims, sizes the data to their product and fills it through the raw pointer,
// each value in about [-bound, bound].
void fillBlob(caffe::BlobProto* blob, const std::vector<int64_t>& shape, float bound,
              Random& random) {
  int64_t count = 1;
  for (int64_t d : shape) {
    blob->mutable_shape()->add_dim(d);
    count *= d;
  }
  auto* data = blob->mutable_data();
  data->Resize(static_cast<int>(count), 0.0f);
  float* values = data->mutable_data();
  for (int64_t i = 0; i < count; ++i) values[i] = random.next() * bound;
}

bool writeDescription(const std::string& path, const caffe::NetParameter& net) {
  std::string text;
  // The whole text is built in memory first; any failure in printing, opening, writing or closing
  // returns false.
  if (!google::protobuf::TextFormat::PrintToString(net, &text)) return false;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose runs even after a short write, so the file is always closed.
  return fclose(file) == 0 && ok;
}

// The trained model as a NetParameter on the wire: the name, then one
// `layer` field per trained layer, each serialised on its own.
bool writeTrainedModel(const std::string& path, const std::string& netName,
                       const std::vector<TrainedLayer>& layers, uint64_t& bytesWritten) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  {
    // A 1 MiB buffer between the coded stream and the descriptor.
    google::protobuf::io::FileOutputStream raw(fd, 1 << 20);
    google::protobuf::io::CodedOutputStream out(&raw);
    // Field 1 written by hand as tag, length and bytes: the same encoding the generated parser
    // reads for the name.
    out.WriteTag(WireFormatLite::MakeTag(caffe::NetParameter::kNameFieldNumber,
                                         WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    out.WriteVarint64(netName.size());
    out.WriteString(netName);
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    // Each byte of the name is mixed into the seed, so each model gets its own values, identical
    // on every run.
    for (char c : netName) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    Random random(seed);
    for (const TrainedLayer& t : layers) {
      // A fresh LayerParameter each iteration, freed at its end, so memory holds one layer's
      // values at a time.
      caffe::LayerParameter layer;
      layer.set_name(t.name);
      layer.set_type(t.type);
      const float bound = std::sqrt(3.0f / static_cast<float>(t.fanIn));
      for (const auto& shape : t.blobShapes) fillBlob(layer.add_blobs(), shape, bound, random);
      // ByteSizeLong must run first: it caches the sizes SerializeWithCachedSizes uses, and the
      // length prefix must equal the bytes that follow.
      const size_t size = layer.ByteSizeLong();
      out.WriteTag(WireFormatLite::MakeTag(caffe::NetParameter::kLayerFieldNumber,
                                           WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
      out.WriteVarint64(size);
      layer.SerializeWithCachedSizes(&out);
      if (out.HadError()) break;
    }
    ok = !out.HadError();
    // Read inside the scope; leaving it destroys the coded and file streams, which flushes the
    // buffered bytes before close.
    bytesWritten = static_cast<uint64_t>(out.ByteCount());
  }
  return close(fd) == 0 && ok;
}

struct ModelChoice {
  const char* name;
  NetworkBuilder (*build)();
};

// Capture-free lambdas convert to the plain function pointer build expects.
const ModelChoice kModels[] = {
    {"mobilenet-v1", mobilenetV1},
    {"resnet-50", resnet50},
    {"vgg-16", [] { return vgg16("VGG-16", 4096); }},
    // VGG-16 with a 10240-wide classifier: about 1.5 GB of trained values.
    {"vgg-16-wide", [] { return vgg16("VGG-16-wide", 10240); }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT_DIR NAME...\n  NAME:", argv[0]);
    for (const ModelChoice& m : kModels) fprintf(stderr, " %s", m.name);
    fprintf(stderr, "\n");
    return 2;
  }
  const std::string outDir = argv[1];
  // Names are handled in order; an unknown name stops with status 2, leaving files already written
  // for earlier names in place.
  for (int a = 2; a < argc; ++a) {
    const ModelChoice* choice = nullptr;
    // No break, so a later match would win; the table's names are distinct, so at most one
    // matches.
    for (const ModelChoice& m : kModels)
      if (strcmp(m.name, argv[a]) == 0) choice = &m;
    if (choice == nullptr) {
      fprintf(stderr, "unknown model %s\n", argv[a]);
      return 2;
    }
    const NetworkBuilder net = choice->build();
    // Sums the product of every blob shape; the count is taken from the shapes, not from written
    // data.
    int64_t params = 0;
    for (const TrainedLayer& t : net.trained())
      for (const auto& shape : t.blobShapes) {
        int64_t count = 1;
        for (int64_t d : shape) count *= d;
        params += count;
      }
    const std::string base = outDir + "/" + choice->name;
    uint64_t bytes = 0;
    // Short-circuit: the trained model is not written if the description fails, and bytes is
    // filled only by writeTrainedModel.
    if (!writeDescription(base + ".prototxt", net.description()) ||
        !writeTrainedModel(base + ".caffemodel", net.description().name(), net.trained(),
                           bytes)) {
      fprintf(stderr, "cannot write %s\n", base.c_str());
      return 1;
    }
    printf("%s: %lld trained values, %llu bytes\n", choice->name, static_cast<long long>(params),
           static_cast<unsigned long long>(bytes));
  }
  return 0;
}
