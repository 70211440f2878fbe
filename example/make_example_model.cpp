// Writes the example's trained model: every weighted layer of
// classifier.prototxt with blobs of the right size and small deterministic
// values, so the conversion uses trained values throughout.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "caffe.pb.h"

namespace {

void addBlob(caffe::LayerParameter* layer, int count, float amplitude, int salt) {
  caffe::BlobProto* blob = layer->add_blobs();
  for (int i = 0; i < count; ++i)
    blob->add_data(amplitude * std::sin(0.37f * static_cast<float>(i) + static_cast<float>(salt)));
}

void addLayer(caffe::NetParameter& model, const std::string& name, int weights, int biases,
              int quantizedOut) {
  caffe::LayerParameter* layer = model.add_layer();
  layer->set_name(name);
  addBlob(layer, weights, 0.4f, static_cast<int>(name.size()));
  addBlob(layer, biases, 0.05f, 3);
  if (quantizedOut >= 0) layer->mutable_quantization_param()->set_fl_layer_out(quantizedOut);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT.caffemodel\n", argv[0]);
    return 2;
  }
  caffe::NetParameter model;
  model.set_name("example_classifier");
  addLayer(model, "conv1", 16 * 3 * 3 * 3, 16, -1);
  addLayer(model, "conv2", 32 * 3 * 3 * 16, 32, -1);
  addLayer(model, "up1", 32 * 4 * 4 * 32, 32, -1);
  addLayer(model, "conv3", 64 * 1 * 1 * 32, 64, -1);
  // The softmax takes its fraction bits from its producer's trained layer.
  addLayer(model, "fc", 10 * 64, 10, 2);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  return model.SerializeToOstream(&out) ? 0 : 1;
}
