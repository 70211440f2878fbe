// Broken, hostile and swapped inputs. Whatever the converter is given it must
// end with status 0 or 255, print what the case calls for, keep standard
// error free of anything but protobuf's own parse diagnostics, and write the
// network file only after a completed run.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "caffe.pb.h"
#include "test_support.h"

using testing_support::lengthField;
using testing_support::readFile;
using testing_support::runConverter;
using testing_support::ScratchDir;
using testing_support::writeFile;

namespace {

// Every completed run in the table is held to this exact size of network file, so the network
// file's length does not depend on the network converted.
constexpr size_t kNetworkFileSize = 272404;

// ---- description text ----------------------------------------------------

std::string input(const std::string& name, const std::vector<long long>& dims) {
  // Dims are long long, so values past 32 bits (2147483648, 4294967301) reach the text unchanged.
  // For example, input("data", {1, 3, 8, 8}) yields `input: "data"` and then `input_shape { dim: 1
  // dim: 3 dim: 8 dim: 8 }`, each on its own line.
  std::string text = "input: \"" + name + "\"\ninput_shape {";
  for (long long d : dims) text += " dim: " + std::to_string(d);
  return text + " }\n";
}

// Bottoms and tops may be empty, which gives a layer with no bottom or no top;
// addMissingBufferRows relies on that. Settings are pasted in verbatim, so they must be valid
// text-format fields of a layer.
std::string layer(const std::string& name, const std::string& type,
                  const std::vector<std::string>& bottoms, const std::vector<std::string>& tops,
                  const std::string& settings = "") {
  // The layer's fields are written on one line, which the text format accepts as long as quoting
  // and braces match.
  std::string text = "layer { name: \"" + name + "\" type: \"" + type + "\"";
  for (const auto& b : bottoms) text += " bottom: \"" + b + "\"";
  for (const auto& t : tops) text += " top: \"" + t + "\"";
  // An empty settings string adds nothing, not even a space.
  if (!settings.empty()) text += " " + settings;
  return text + " }\n";
}

// `count` layers of one type, each reading the previous one's top, the first
// reading `source`; layer k is named and writes prefix + k.
std::string chain(const std::string& type, const std::string& prefix, int count,
                  const std::string& source) {
  // For example, chain("Dropout", "d", 3, "data") gives d0 reading data, d1 reading d0 and d2
  // reading d1, each writing a top of its own name. The last top is therefore prefix + (count -
  // 1).
  std::string text;
  for (int k = 0; k < count; ++k) {
    const std::string bottom = k == 0 ? source : prefix + std::to_string(k - 1);
    // Top and name share a string, so the next layer's bottom matches it by construction.
    text += layer(prefix + std::to_string(k), type, {bottom}, {prefix + std::to_string(k)});
  }
  return text;
}

// `count` layers of one type that all read `source` and write tops of their own.
std::string fan(const std::string& type, int count, const std::string& source) {
  // Layer names and tops are always f0, f1, and so on, whatever the type. No layer reads another's
  // top, so every top is a final output; the rows for 16 and 17 final outputs count on that.
  std::string text;
  for (int k = 0; k < count; ++k)
    text += layer("f" + std::to_string(k), type, {source}, {"f" + std::to_string(k)});
  return text;
}

// For example, repeated("data", 17) gives seventeen bottoms that all read the one input, one more
// than Concat and Eltwise accept.
std::vector<std::string> repeated(const std::string& value, int count) {
  return std::vector<std::string>(static_cast<size_t>(count), value);
}

// For example, numbered("t", 3) gives t0, t1, t2, so the tops of a Split stay distinct.
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int k = 0; k < count; ++k) names.push_back(prefix + std::to_string(k));
  return names;
}

// One input of 1x3x8x8. The one-by-one convolution of kConvSettings then needs 2x3 = 6 weights and
// 2 biases.
const std::string kData = input("data", {1, 3, 8, 8});
// fl_layer_in is given because convolution, deconvolution and inner product are refused without it
// (see the kNoFlLayerIn rows).
const std::string kConvSettings =
    "convolution_param { num_output: 2 kernel_size: 1 } quantization_param { fl_layer_in: 0 }";
const std::string kIpSettings =
    "inner_product_param { num_output: 2 } quantization_param { fl_layer_in: 0 }";
// MAX pooling converts without quantization_param; only AVE pooling needs fl_layer_in, as
// average_pooling_without_fl_layer_in shows.
const std::string kPoolSettings = "pooling_param { pool: MAX kernel_size: 3 stride: 1 }";
// Two fl_layer_in values, one per bottom, since an Eltwise is refused with fewer values than
// bottoms.
const std::string kEltwiseSettings = "quantization_param { fl_layer_in: 0 fl_layer_in: 0 }";

// ---- files and command lines ---------------------------------------------

using Setup = std::function<std::vector<std::string>(const ScratchDir&)>;

// Replaces every "{dir}" with the scratch folder, so rows can name paths before the folder exists.
// Each later search starts at the replacement.
std::string expand(std::string text, const ScratchDir& dir) {
  const std::string marker = "{dir}";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
    text.replace(at, marker.size(), dir.dir());
  return text;
}

// Writes both inputs afresh into the case's own scratch folder. It returns the four arguments in
// the converter's order: description, trained model, network output, model output. withArgument
// and withLink refer to them by these indices, 0 to 3.
Setup rawFiles(const std::string& description, const std::string& trained) {
  return [=](const ScratchDir& dir) {
    writeFile(dir.path("net.prototxt"), description);
    writeFile(dir.path("model.caffemodel"), trained);
    return std::vector<std::string>{dir.path("net.prototxt"), dir.path("model.caffemodel"),
                                    dir.path("out.zarnnet"), dir.path("out.zarnmodel")};
  };
}

// A default NetParameter sets no field and serializes to zero bytes, so without `trained` the
// trained model file is empty.
Setup net(const std::string& description, const caffe::NetParameter& trained = {}) {
  return rawFiles(description, trained.SerializeAsString());
}

// The base set-up with command-line argument `index` replaced ({dir} expanded).
Setup withArgument(const Setup& base, size_t index, const std::string& replacement) {
  // Set-ups compose: the base writes its files first, then the replacement is applied. at() makes
  // a wrong index throw rather than write past the vector.
  return [=](const ScratchDir& dir) {
    std::vector<std::string> args = base(dir);
    args.at(index) = expand(replacement, dir);
    return args;
  };
}

enum class Link { Symbolic, Hard };

// The base set-up with command-line argument `index` replaced by {dir}/link,
// a link to the file of argument `target`.
Setup withLink(const Setup& base, size_t index, size_t target, Link kind) {
  // The link is made after the base has written its files, so its target exists. Every set-up uses
  // the one name "link", so only one link fits a case.
  return [=](const ScratchDir& dir) {
    std::vector<std::string> args = base(dir);
    const std::string link = dir.path("link");
    if (kind == Link::Symbolic)
      std::filesystem::create_symlink(args.at(target), link);
    else
      std::filesystem::create_hard_link(args.at(target), link);
    // The target argument still names the original file, so the converter sees two different paths
    // to one file.
    args.at(index) = link;
    return args;
  };
}

Setup withoutLastArgument(const Setup& base) {
  // Dropping the model output leaves three arguments, which the converter refuses before echoing
  // any file name.
  return [=](const ScratchDir& dir) {
    std::vector<std::string> args = base(dir);
    args.pop_back();
    return args;
  };
}

// Trained values for a one-by-one convolution "c" over three channels.
caffe::NetParameter trainedConv() {
  // One layer "c" with two blobs: 6 weights (2 outputs x 3 channels x 1x1 kernel) and the 2 biases
  // that kConvSettings over kData asks for.
  caffe::NetParameter model;
  model.set_name("trained");
  testing_support::addTrainedLayer(model, "c", {std::vector<float>(6, 0.25f), {0.5f, -0.5f}});
  return model;
}

const std::string kConvNet = kData + layer("c", "Convolution", {"data"}, {"c"}, kConvSettings);

std::string randomBytes(unsigned seed, size_t count) {
  // Seeded, so each case gets the same bytes on every run; each byte is the low eight bits of one
  // draw.
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string cutInsideValue(const caffe::NetParameter& model) {
  // For trainedConv the last blob holds the two biases, 8 bytes. Cutting 3 leaves one whole float
  // and one byte of the second.
  const std::string bytes = model.SerializeAsString();
  // The last blob's packed floats end the serialisation; dropping three
  // bytes leaves its final float incomplete.
  return bytes.substr(0, bytes.size() - 3);
}

// ---- the table ------------------------------------------------------------

struct BadInput {
  // It names the gtest case, so it must be unique in the table and hold only letters, digits and
  // underscores.
  std::string name;
  Setup setup;
  int status;                    // exit status as the shell sees it
  std::vector<std::string> out;  // each must appear on standard output ({dir} expanded)
  std::string err;               // must appear on standard error; empty: nothing may
  std::string outLacks;          // must not appear on standard output
  long fileSizeLimit = 0;        // bytes any file of the run may reach; 0: no limit
};

// gtest shows a case by its name rather than by its bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// For example, refusedLayer("x", "it has no bottom") gives "Cannot import layer x : it has no
// bottom" followed by a newline.
std::string refusedLayer(const std::string& name, const std::string& problem) {
  return "Cannot import layer " + name + " : " + problem + "\n";
}

// A file of the run as the echo lines name it: its role and its path.
struct RunFile {
  const char* role;
  std::string path;
};
const char kCaffeNetwork[] = "Caffe Network File";
const char kCaffeModel[] = "Caffe Model File";
const char kZarnNetwork[] = "ZARN Network File";
const char kZarnModel[] = "ZARN Model File";

// The output is named first, with its role, then the file it collides with; the paths are given as
// typed, so a link shows as {dir}/link.
std::string sameFile(const RunFile& output, const RunFile& other) {
  return "Cannot write the " + std::string(output.role) + " " + output.path +
         " : it is the same file as the " + other.role + " " + other.path + "\n";
}

// An output refused for being another file of the run, before anything
// about the network is printed.
BadInput sameFileRow(const std::string& name, const Setup& setup, const RunFile& output,
                     const RunFile& other) {
  // Status 255 and an empty standard error. "Num Inputs" must not appear, which proves the refusal
  // came before the network was described.
  return {name, setup, 255, {sameFile(output, other)}, "", "Num Inputs"};
}

const char kTextFailure[] = "ERROR: Reading text proto file\n";
const char kBinaryFailure[] = "ERROR: Reading binary proto file\n";
// The start of protobuf's own text-format diagnostic, the only thing standard error may hold in
// these cases.
const char kTextDiagnostic[] = "Error parsing text-format caffe.NetParameter";
// Printed when the description declares no input; the converter then goes on with a default input
// layer.
const char kDefaultInput[] = "Input layer(s) not Available.. Assuming below one Input Layer !!";
// Message for a layer that finds all 256 slots taken.
const char kTableFull[] = "the layer table is full (256 slots)";
const char kNoFlLayerIn[] = "quantization_param holds 0 fl_layer_in value(s); value 1 is needed";

// For example, nameOf(256) is 256 copies of 'n', one byte past the longest name accepted.
std::string nameOf(size_t bytes) { return std::string(bytes, 'n'); }
// For example, longName(256) gives "256 bytes long; names must be shorter than 256 bytes".
std::string longName(size_t bytes) {
  return std::to_string(bytes) + " bytes long; names must be shorter than 256 bytes";
}

// Every dispatched type must refuse a layer without the bottom or top that
// it reads; Concat and Eltwise may have no bottoms and Split no tops.
void addMissingBufferRows(std::vector<BadInput>& rows) {
  struct Kind {
    const char* type;
    std::string settings;
  };
  // Both spellings of Softmax and ArgMax are listed, so each dispatched spelling gets its own pair
  // of rows. Convolution, deconvolution, inner product and Eltwise carry the settings without
  // which they would be refused for another reason.
  const Kind kinds[] = {
      {"Concat", ""},           {"Convolution", kConvSettings},
      {"Pooling", kPoolSettings}, {"ReLU", ""},
      {"LRN", ""},              {"Dropout", ""},
      {"Softmax", ""},          {"softmax", ""},
      {"Deconvolution", kConvSettings}, {"Argmax", ""},
      {"ArgMax", ""},           {"Bias", ""},
      {"Eltwise", kEltwiseSettings}, {"BatchNorm", ""},
      {"Scale", ""},            {"InnerProduct", kIpSettings},
      {"Split", ""},
  };
  for (const Kind& kind : kinds) {
    const std::string type = kind.type;
    // A layer with no bottoms is accepted only for these two joining types; every other type must
    // name "it has no bottom".
    const bool joins = type == "Concat" || type == "Eltwise";
    const bool split = type == "Split";
    // The layer writes top "t" but reads nothing; in the next line it reads the input but writes
    // nothing.
    const std::string noBottoms = kData + layer("x", type, {}, {"t"}, kind.settings);
    const std::string noTops = kData + layer("x", type, {"data"}, {}, kind.settings);
    if (joins)
      rows.push_back({type + "_without_bottoms_converts", net(noBottoms), 0, {}, "", ""});
    else
      rows.push_back({type + "_without_bottom", net(noBottoms), 255,
                      {refusedLayer("x", "it has no bottom")}, "", ""});
    // Split alone converts with no tops; every other type is refused with "it has no top".
    if (split)
      rows.push_back({type + "_without_tops_converts", net(noTops), 0, {}, "", ""});
    else
      rows.push_back({type + "_without_top", net(noTops), 255,
                      {refusedLayer("x", "it has no top")}, "", ""});
  }
}

std::vector<BadInput> badInputs() {
  // Each row gives a name, a set-up, the expected status, the fragments standard output must hold,
  // the fragment standard error must hold, the text standard output must lack, and an optional
  // file size limit. Rows that lose a trained model still end with status 0, since the converter
  // falls back to random kernel values.
  std::vector<BadInput> rows = {
      // Command line and files.
      {"too_few_arguments", withoutLastArgument(net(kConvNet)), 255,
       {"Number of input parameters are not enough \n"}, "", "Caffe Network File"},
      {"empty_description", rawFiles("", ""), 0, {kDefaultInput}, "", "ERROR"},
      {"empty_trained_model", rawFiles(kConvNet, ""), 0,
       {"Setting RAND Kernel Params for Layer c \n"}, "", "ERROR"},
      {"missing_description", withArgument(net(kConvNet), 0, "{dir}/absent.prototxt"), 0,
       {"Could not open {dir}/absent.prototxt for reading : No such file or directory\n" +
            std::string(kTextFailure),
        kDefaultInput},
       "", ""},
      {"missing_trained_model",
       withArgument(net(kConvNet, trainedConv()), 1, "{dir}/absent.caffemodel"), 0,
       {"Could not open {dir}/absent.caffemodel for reading : No such file or directory\n" +
            std::string(kBinaryFailure),
        "Setting RAND Kernel Params for Layer c \n"},
       "", ""},
      {"directory_as_description", withArgument(net(kConvNet), 0, "{dir}"), 0,
       {"Could not read {dir} : Is a directory\n" + std::string(kTextFailure), kDefaultInput},
       "", ""},
      {"directory_as_trained_model", withArgument(net(kConvNet, trainedConv()), 1, "{dir}"), 0,
       {"Could not read {dir} : Is a directory\n" + std::string(kBinaryFailure),
        "Setting RAND Kernel Params for Layer c \n"},
       "", ""},
      {"trained_model_as_description", rawFiles(trainedConv().SerializeAsString(), ""), 0,
       {kTextFailure, kDefaultInput}, kTextDiagnostic, ""},
      {"description_as_trained_model", rawFiles(kConvNet, "name: \"swapped\"\n" + kConvNet), 0,
       {kBinaryFailure, "Setting RAND Kernel Params for Layer c \n"}, "", ""},
      {"trained_model_cut_inside_a_value", rawFiles(kConvNet, cutInsideValue(trainedConv())), 0,
       {kBinaryFailure}, "", ""},
      // Found by fuzzing: a length that runs past the end of its layer, and
      // nesting far deeper than any message of the schema.
      {"trained_model_length_read_past_its_layer",
       rawFiles(kConvNet, std::string("\xa2\x06\x03\x2a\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 13)),
       0, {kBinaryFailure, "Setting RAND Kernel Params for Layer c \n"}, "", ""},
      {"deeply_nested_description", rawFiles([] {
         // 100,000 unclosed "layer { " openings nest far deeper than the text parser follows, so
         // the parse fails and the converter goes on with the default input.
         std::string text;
         for (int i = 0; i < 100000; ++i) text += "layer { ";
         return text;
       }(), ""),
       0, {kTextFailure, kDefaultInput}, kTextDiagnostic, ""},
      {"deeply_nested_trained_model", rawFiles(kConvNet, std::string(100000, '\x0b')), 0,
       {kBinaryFailure}, "", ""},
      {"random_bytes_as_description", rawFiles(randomBytes(1, 4096), ""), 0,
       {kTextFailure, kDefaultInput}, kTextDiagnostic, ""},
      {"random_bytes_as_trained_model", rawFiles(kConvNet, randomBytes(2, 4096)), 0,
       {kBinaryFailure}, "", ""},
      {"network_file_in_missing_folder",
       withArgument(net(kConvNet), 2, "{dir}/absent/out.zarnnet"), 255,
       {"Total Giga Macs", "Could not open {dir}/absent/out.zarnnet file for writing \n"}, "",
       ""},
      {"model_file_in_missing_folder",
       withArgument(net(kConvNet), 3, "{dir}/absent/out.zarnmodel"), 255,
       {"Could not open {dir}/absent/out.zarnmodel file for writing \n"}, "", "Num Inputs"},

      // Outputs that cannot be written whole. The model file of kConvNet fits
      // the stream's buffer, so /dev/full fails it at the flush; 9,408 weights
      // meet the size limit in their own write, before the totals.
      {"network_file_on_a_full_device", withArgument(net(kConvNet), 2, "/dev/full"), 255,
       {"Total Giga Macs", "Could not write /dev/full : No space left on device\n"}, "", ""},
      {"model_file_on_a_full_device", withArgument(net(kConvNet), 3, "/dev/full"), 255,
       {"Total Giga Macs", "Could not write /dev/full : No space left on device\n"}, "", ""},
      {"model_file_beyond_the_file_size_limit",
       net(kData + layer("c", "Convolution", {"data"}, {"c"},
                         "convolution_param { num_output: 64 kernel_size: 7 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {"Could not write {dir}/out.zarnmodel : File too large\n"}, "", "Total Giga Macs",
       4096},

      // Outputs that would overwrite an input or each other are refused before
      // the conversion starts; devices are not compared.
      sameFileRow("trained_model_as_model_file",
                  withArgument(net(kConvNet, trainedConv()), 3, "{dir}/model.caffemodel"),
                  {kZarnModel, "{dir}/model.caffemodel"}, {kCaffeModel, "{dir}/model.caffemodel"}),
      sameFileRow("trained_model_as_network_file",
                  withArgument(net(kConvNet, trainedConv()), 2, "{dir}/model.caffemodel"),
                  {kZarnNetwork, "{dir}/model.caffemodel"},
                  {kCaffeModel, "{dir}/model.caffemodel"}),
      sameFileRow("description_as_model_file", withArgument(net(kConvNet), 3, "{dir}/net.prototxt"),
                  {kZarnModel, "{dir}/net.prototxt"}, {kCaffeNetwork, "{dir}/net.prototxt"}),
      sameFileRow("description_as_network_file",
                  withArgument(net(kConvNet), 2, "{dir}/net.prototxt"),
                  {kZarnNetwork, "{dir}/net.prototxt"}, {kCaffeNetwork, "{dir}/net.prototxt"}),
      sameFileRow("symbolic_link_to_trained_model_as_model_file",
                  withLink(net(kConvNet, trainedConv()), 3, 1, Link::Symbolic),
                  {kZarnModel, "{dir}/link"}, {kCaffeModel, "{dir}/model.caffemodel"}),
      sameFileRow("symbolic_link_to_trained_model_as_network_file",
                  withLink(net(kConvNet, trainedConv()), 2, 1, Link::Symbolic),
                  {kZarnNetwork, "{dir}/link"}, {kCaffeModel, "{dir}/model.caffemodel"}),
      sameFileRow("hard_link_to_description_as_model_file",
                  withLink(net(kConvNet), 3, 0, Link::Hard), {kZarnModel, "{dir}/link"},
                  {kCaffeNetwork, "{dir}/net.prototxt"}),
      sameFileRow("both_outputs_one_new_file",
                  withArgument(net(kConvNet), 2, "{dir}/out.zarnmodel"),
                  {kZarnNetwork, "{dir}/out.zarnmodel"}, {kZarnModel, "{dir}/out.zarnmodel"}),
      // The model file is compared first, and one refusal is all there is.
      {"both_outputs_over_inputs_name_the_model_file",
       withArgument(withArgument(net(kConvNet), 2, "{dir}/model.caffemodel"), 3,
                    "{dir}/net.prototxt"),
       255,
       {sameFile({kZarnModel, "{dir}/net.prototxt"}, {kCaffeNetwork, "{dir}/net.prototxt"})},
       "", "ZARN Network File {dir}/model.caffemodel :"},
      {"both_outputs_dev_null_convert",
       withArgument(withArgument(net(kConvNet), 2, "/dev/null"), 3, "/dev/null"), 0,
       {"Total Giga Macs : 0.0000 @30 fps\n"}, "", "Cannot"},

      // Slots and kept layers. Split slots are dropped from the record, so a
      // full table of 256 slots can still fit its 255 kept layers; layers
      // that fold or are unsupported still pass once the table is full.
      {"full_table_converts",
       net(kData + chain("Dropout", "d", 253, "data") + layer("s", "Split", {"d252"}, {"s"}) +
           layer("c", "Convolution", {"s"}, {"c"}, kConvSettings) +
           layer("r", "ReLU", {"c"}, {"c"}) +
           layer("p", "Pooling", {"c"}, {"p"}, "pooling_param { kernel_size: 2 stride: 2 }") +
           layer("u", "Unknown", {"p"}, {"u"})),
       0,
       {"255, ZARN_ConvolutionLayer", " Num of Layer Detected : 256 \n"}, "", ""},
      {"slot_257_refused",
       net(kData + chain("Dropout", "d", 253, "data") + chain("Split", "s", 3, "d252")), 255,
       {refusedLayer("s2", kTableFull)}, "", ""},
      {"kept_layer_256_refused", net(kData + chain("Dropout", "d", 255, "data")), 255,
       {"Cannot import network : it has 256 layers; the network file holds at most 255 "
        "besides the output data layer\n"},
       "", "ZARN_DataLayer"},
      {"ten_thousand_layers_fill_the_table", net(kData + chain("Dropout", "d", 10000, "data")),
       255, {refusedLayer("d255", kTableFull)}, "", ""},
      {"ten_thousand_unsupported_layers_convert",
       net(kData + chain("Unknown", "u", 10000, "data")), 0,
       {"Unsuported Layer Type : Unknown !!!!\n", " Num of Layer Detected :   1 \n"}, "", ""},
      {"final_outputs_16_convert", net(kData + fan("Dropout", 16, "data")), 0, {}, "", ""},
      {"final_outputs_17_refused", net(kData + fan("Dropout", 17, "data")), 255,
       {"Cannot import network : it has more than 16 final output buffers; the output data "
        "layer lists at most 16\n"},
       "", ""},

      // Names.
      {"names_of_255_bytes_convert",
       net(input(nameOf(255), {1, 3, 8, 8}) +
           layer(std::string(255, 'l'), "Dropout", {nameOf(255)}, {std::string(255, 't')})),
       0, {std::string(255, 'l')}, "", ""},
      {"input_name_of_256_bytes_refused", net(input(nameOf(256), {1, 3, 8, 8})), 255,
       {"Cannot import input " + nameOf(256) + " : its name is " + longName(256) + "\n"}, "",
       ""},
      {"layer_name_of_256_bytes_refused",
       net(kData + layer(nameOf(256), "Dropout", {"data"}, {"d"})), 255,
       {refusedLayer(nameOf(256), "its name is " + longName(256))}, "", ""},
      {"unsupported_layer_name_of_256_bytes_refused",
       net(kData + layer(nameOf(256), "Unknown", {"data"}, {"d"})), 255,
       {refusedLayer(nameOf(256), "its name is " + longName(256))}, "", ""},
      {"top_name_of_256_bytes_refused", net(kData + layer("d", "Dropout", {"data"}, {nameOf(256)})),
       255, {refusedLayer("d", "its top name is " + longName(256))}, "", ""},
      {"bottom_name_of_256_bytes_refused",
       net(kData + layer("d", "Dropout", {nameOf(256)}, {"d"})), 255,
       {refusedLayer("d", "its bottom name is " + longName(256))}, "", ""},
      {"split_top_name_of_256_bytes_refused",
       net(kData + layer("s", "Split", {"data"}, {"a", nameOf(256)})), 255,
       {refusedLayer("s", "its top name is " + longName(256))}, "", ""},

      // Inputs.
      {"input_shape_of_4_dims_converts", net(input("data", {1, 3, 8, 8})), 0, {}, "", ""},
      {"input_shape_of_5_dims_refused", net(input("data", {1, 3, 8, 8, 2})), 255,
       {"Cannot import input data : its input_shape has 5 dims; at most 4 are supported\n"}, "",
       ""},
      {"input_without_input_shape_refused", net(kData + "input: \"second\"\n"), 255,
       {"Cannot import input second : it has no input_shape entry (1 given for 2 inputs)\n"}, "",
       ""},
      {"missing_input_buffer", net(kData + layer("d", "Dropout", {"nowhere"}, {"d"})), 255,
       {"Could not find the requested input Data : nowhere !!"}, "", ""},
      {"missing_second_bottom",
       net(kData + layer("cat", "Concat", {"data", "nowhere"}, {"cat"})), 255,
       {"Could not find the requested input Data : nowhere !!"}, "", ""},

      // Buffers per layer.
      {"concat_16_bottoms_converts", net(kData + layer("x", "Concat", repeated("data", 16), {"x"})),
       0, {}, "", ""},
      {"concat_17_bottoms_refused", net(kData + layer("x", "Concat", repeated("data", 17), {"x"})),
       255, {refusedLayer("x", "it has 17 bottoms; at most 16 are supported")}, "", ""},
      {"eltwise_17_bottoms_refused",
       net(kData + layer("x", "Eltwise", repeated("data", 17), {"x"})), 255,
       {refusedLayer("x", "it has 17 bottoms; at most 16 are supported")}, "", ""},
      {"split_16_tops_converts", net(kData + layer("x", "Split", {"data"}, numbered("t", 16))),
       0, {}, "", ""},
      {"split_17_tops_refused", net(kData + layer("x", "Split", {"data"}, numbered("t", 17))),
       255, {refusedLayer("x", "it has 17 tops; at most 16 are supported")}, "", ""},

      // Settings that a translator cannot do without or cannot use.
      {"convolution_without_kernel_size",
       net(kData + layer("c", "Convolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 } quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "convolution_param has no kernel_size")}, "", ""},
      {"deconvolution_without_kernel_size",
       net(kData + layer("c", "Deconvolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 } quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "convolution_param has no kernel_size")}, "", ""},
      {"convolution_without_fl_layer_in",
       net(kData + layer("c", "Convolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 }")),
       255, {refusedLayer("c", kNoFlLayerIn)}, "", ""},
      {"deconvolution_without_fl_layer_in",
       net(kData + layer("c", "Deconvolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 }")),
       255, {refusedLayer("c", kNoFlLayerIn)}, "", ""},
      {"convolution_group_0",
       net(kData + layer("c", "Convolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 group: 0 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "group is 0")}, "", ""},
      {"deconvolution_group_0",
       net(kData + layer("c", "Deconvolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 group: 0 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "group is 0")}, "", ""},
      {"convolution_stride_0",
       net(kData + layer("c", "Convolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 stride: 0 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "stride is 0")}, "", ""},
      {"deconvolution_stride_0_converts",
       net(kData + layer("c", "Deconvolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 stride: 0 } "
                         "quantization_param { fl_layer_in: 0 }")),
       0, {}, "", ""},
      {"pooling_stride_0",
       net(kData + layer("p", "Pooling", {"data"}, {"p"},
                         "pooling_param { kernel_size: 3 stride: 0 }")),
       255, {refusedLayer("p", "stride is 0")}, "", ""},
      {"global_pooling_stride_0_converts",
       net(kData + layer("p", "Pooling", {"data"}, {"p"},
                         "pooling_param { global_pooling: true stride: 0 }")),
       0, {}, "", ""},
      {"average_pooling_without_fl_layer_in",
       net(kData + layer("p", "Pooling", {"data"}, {"p"},
                         "pooling_param { pool: AVE kernel_size: 3 stride: 1 }")),
       255, {refusedLayer("p", kNoFlLayerIn)}, "", ""},
      {"inner_product_without_fl_layer_in",
       net(kData + layer("ip", "InnerProduct", {"data"}, {"ip"},
                         "inner_product_param { num_output: 2 }")),
       255, {refusedLayer("ip", kNoFlLayerIn)}, "", ""},
      {"eltwise_fewer_fl_layer_in_than_bottoms",
       net(kData + layer("e", "Eltwise", {"data", "data"}, {"e"},
                         "quantization_param { fl_layer_in: 0 }")),
       255,
       {refusedLayer("e", "quantization_param holds 1 fl_layer_in value(s); value 2 is needed")},
       "", ""},

      // Values beyond the record's 32-bit words.
      {"convolution_num_output_2_pow_31",
       net(kData + layer("c", "Convolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2147483648 kernel_size: 1 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "num_output 2147483648 is 2^31 or more")}, "", ""},
      {"inner_product_num_output_2_pow_31",
       net(kData + layer("ip", "InnerProduct", {"data"}, {"ip"},
                         "inner_product_param { num_output: 2147483648 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("ip", "num_output 2147483648 is 2^31 or more")}, "", ""},
      {"convolution_weight_count_beyond_32_bits",
       net(input("data", {1, 1073741824, 1, 1}) +
           layer("c", "Convolution", {"data"}, {"c"},
                 "convolution_param { num_output: 4 kernel_size: 1 } "
                 "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "its weight count 4294967296 is outside 0..2147483647")}, "", ""},
      {"inner_product_weight_count_beyond_32_bits",
       net(input("data", {1, 1, 1, 65536}) +
           layer("ip", "InnerProduct", {"data"}, {"ip"},
                 "inner_product_param { num_output: 65536 } quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("ip", "its weight count 4294967296 is outside 0..2147483647")}, "", ""},
      {"deconvolution_output_beyond_32_bits",
       net(kData + layer("c", "Deconvolution", {"data"}, {"c"},
                         "convolution_param { num_output: 2 kernel_size: 1 stride: 1073741824 } "
                         "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "output height 7516192769 is beyond the 32-bit range")}, "", ""},
      {"concat_channels_beyond_32_bits",
       net(input("a", {1, 2000000000, 1, 1}) + input("b", {1, 2000000000, 1, 1}) +
           layer("cat", "Concat", {"a", "b"}, {"cat"})),
       255, {refusedLayer("cat", "output channel count 4000000000 is beyond the 32-bit range")},
       "", ""},

      // Shapes that no buffer can have. A dimension of 0 is a valid, empty
      // buffer; a negative one is refused where it arises.
      {"convolution_output_height_negative",
       net(input("data", {1, 64, 1, 100000}) +
           layer("c", "Convolution", {"data"}, {"c"},
                 "convolution_param { num_output: 64 kernel_size: 3 } "
                 "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("c", "output height -1 is negative")}, "", "Total Giga Macs"},
      {"deconvolution_pad_beyond_its_output",
       net(input("data", {1, 3, 2, 2}) +
           layer("d", "Deconvolution", {"data"}, {"d"},
                 "convolution_param { num_output: 2 kernel_size: 2 pad: 5 } "
                 "quantization_param { fl_layer_in: 0 }")),
       255, {refusedLayer("d", "output height -7 is negative")}, "", ""},
      {"pooling_output_width_negative",
       net(input("data", {1, 3, 4, 0}) +
           layer("p", "Pooling", {"data"}, {"p"}, "pooling_param { kernel_size: 2 stride: 1 }")),
       255, {refusedLayer("p", "output width -1 is negative")}, "", ""},
      {"input_dim_negative", net(input("data", {1, 3, -8, 8})), 255,
       {"Cannot import input data : its input_shape dim 2 (H) is -8; dimensions must not be "
        "negative\n"},
       "", ""},
      {"input_dim_negative_in_32_bits", net(input("data", {1, 3, 8, 2147483648LL})), 255,
       {"Cannot import input data : its input_shape dim 3 (W) is 2147483648, stored in 32 bits "
        "as -2147483648; dimensions must not be negative\n"},
       "", ""},
      {"input_dims_of_0_and_2_pow_32_plus_5_convert",
       net(input("data", {1, 3, 0, 4294967301LL}) + layer("c", "Convolution", {"data"}, {"c"}, kConvSettings)),
       0, {"    1 ,    3 ,    0 ,    5 ,    1 ,    2 ,    0 ,    5 ,"}, "", ""},
      {"kernel_as_large_as_the_padded_input_converts",
       net(input("data", {1, 3, 3, 3}) +
           layer("c", "Convolution", {"data"}, {"c"},
                 "convolution_param { num_output: 2 kernel_size: 5 pad: 1 } "
                 "quantization_param { fl_layer_in: 0 }")),
       0, {"    1 ,    3 ,    3 ,    3 ,    1 ,    2 ,    1 ,    1 ,"}, "", ""},
  };
  // Appended last, so these generated rows follow the hand-written ones in the suite.
  addMissingBufferRows(rows);
  return rows;
}

// What a regular file holds; nothing for anything else.
std::string regularFileBytes(const std::string& path) {
  // The error_code overload makes an absent path yield false instead of throwing. Devices,
  // directories and absent paths thus read as empty both before and after the run.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) ? readFile(path) : std::string();
}

// A network file name that no other file of the run answers to and that is
// not a device: only then do its bytes tell what the run wrote there.
bool networkFileOfItsOwn(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A network path that exists but is not a regular file, such as /dev/full, /dev/null or a
  // directory, says nothing about what the run wrote.
  if (fs::exists(args[2], ec) && !fs::is_regular_file(args[2], ec)) return false;
  // equivalent with an error_code returns false when a path is absent, so an output not yet
  // created counts as its own. The index 3 requires four arguments, which the caller checks first.
  for (size_t other : {0, 1, 3})
    if (fs::equivalent(args[2], args[other], ec)) return false;
  return true;
}

// Each parameter is one BadInput row; the fixture adds nothing beyond the parameter.
class BadInputs : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, EndAsExpected) {
  const BadInput& c = GetParam();
  ScratchDir dir;
  // The set-up writes its files into this case's fresh folder, which keeps cases from seeing one
  // another's outputs.
  const std::vector<std::string> args = c.setup(dir);
  // The inputs are captured before the run so the checks below can prove the converter left them
  // as they were.
  const std::string description = regularFileBytes(args.at(0));
  const std::string trained = regularFileBytes(args.at(1));
  testing_support::RunOptions options;
  // 0 leaves the run without a size limit; only the size limit row sets one, at 4,096 bytes.
  options.fileSizeLimit = c.fileSizeLimit;
  // runConverter is handed the set-up's arguments unchanged, including the short list of the
  // too-few-arguments row.
  const testing_support::RunResult run = runConverter(args, options);

  // Any status other than 0 or 255 means a crash or an unexpected exit, so the case stops here.
  // Output is cut to 4,000 characters, since some rows print thousands of layers.
  ASSERT_TRUE(run.status == 0 || run.status == 255)
      << "status " << run.status << "\n" << run.err << "\n" << run.out.substr(0, 4000);
  EXPECT_EQ(run.status, c.status) << run.out.substr(0, 4000);
  // Each fragment is looked for anywhere in standard output; their order is not checked.
  for (const std::string& expected : c.out) {
    const std::string text = expand(expected, dir);
    EXPECT_NE(run.out.find(text), std::string::npos)
        << "missing on standard output: " << text << "\n" << run.out.substr(0, 4000);
  }
  if (!c.outLacks.empty()) {
    EXPECT_EQ(run.out.find(expand(c.outLacks, dir)), std::string::npos) << run.out;
  }
  // Without a fragment, standard error must be exactly empty, not merely free of errors.
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }

  // The converter never writes to its inputs.
  EXPECT_TRUE(regularFileBytes(args[0]) == description) << "the description changed";
  EXPECT_TRUE(regularFileBytes(args[1]) == trained) << "the trained model changed";

  // The network file is written whole after a completed run and not at all
  // after a refusal.
  if (args.size() >= 4 && networkFileOfItsOwn(args)) {
    // After a refusal the network file must not exist at all, so a partly written file fails the
    // case.
    if (run.status == 0)
      EXPECT_EQ(readFile(args[2]).size(), kNetworkFileSize);
    else
      EXPECT_FALSE(std::filesystem::exists(args[2])) << "a network file after a refusal";
  }
}

// badInputs() runs once when the suite is instantiated; each row's name becomes the case name
// after "Table/BadInputs.".
INSTANTIATE_TEST_SUITE_P(Table, BadInputs, testing::ValuesIn(badInputs()),
                         [](const testing::TestParamInfo<BadInput>& info) {
                           return info.param.name;
                         });

}  // namespace

namespace {

// ---- damaged trained models ----------------------------------------------

struct Outcome {
  int status;
  std::string console;  // standard output after the four lines that echo the file names
  // The network file's bytes, compared whole between runs.
  std::string network;
  // The model file's bytes; with a cut or damaged trained model, they show which trained values
  // the converter kept.
  std::string model;
};

// Runs one conversion in a fresh folder and requires an empty standard error, as a damaged trained
// model may cause only the converter's own error line.
Outcome convertRaw(const std::string& description, const std::string& trained) {
  ScratchDir dir;
  const std::vector<std::string> args = rawFiles(description, trained)(dir);
  const testing_support::RunResult run = runConverter(args);
  EXPECT_EQ(run.err, "");
  // Skips past the fourth newline, which is where the console text begins. For example,
  // "a\nb\nc\nd\nrest" leaves at pointing to "rest". With fewer than four lines, at becomes npos
  // and the whole output is kept.
  size_t at = 0;
  for (int line = 0; line < 4 && at != std::string::npos; ++line) {
    at = run.out.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  return {run.status, at == std::string::npos ? run.out : run.out.substr(at), readFile(args[2]),
          readFile(args[3])};
}

// consolePrefix is the one line the damaged run may print in front of the control's output,
// usually the binary read failure; everything else must match byte for byte.
void expectSameOutcome(const Outcome& actual, const Outcome& expected,
                       const std::string& consolePrefix) {
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.console, consolePrefix + expected.console);
  EXPECT_EQ(actual.network, expected.network);
  EXPECT_EQ(actual.model, expected.model);
}

// A convolution without biases, so that its 24 weights are the last run of
// the trained model's bytes.
const std::string kWeightsLastNet =
    kData + layer("c", "Convolution", {"data"}, {"c"},
                  "convolution_param { num_output: 8 kernel_size: 1 bias_term: false } "
                  "quantization_param { fl_layer_in: 0 fl_weights: 4 }");

// One layer "c" whose only blob holds `weights`. With an empty vector, it holds a blob of no
// values at all.
std::string weightsLastModel(const std::vector<float>& weights) {
  caffe::NetParameter model;
  model.set_name("trained");
  testing_support::addTrainedLayer(model, "c", {weights});
  return model.SerializeAsString();
}

}  // namespace

TEST(DamagedTrainedModel, RunCutShortTakesTheReplacementOfAnEmptyBlob) {
  // The weights run 0.125, 0.25, up to 3.0, none zero, so they cannot match what replaces an empty
  // blob.
  std::vector<float> weights(24);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.125f * static_cast<float>(i + 1);
  const std::string whole = weightsLastModel(weights);
  // The control: a blob with no values, for which the converter reports a kernel size mismatch and
  // sets random kernel values.
  const Outcome emptyBlob = convertRaw(kWeightsLastNet, weightsLastModel({}));
  ASSERT_NE(emptyBlob.console.find("Kernel Size not matching!!Setting RAND Kernel Params for "
                                   "Layer c \n"),
            std::string::npos)
      << emptyBlob.console;
  // Proves the whole file's weights show in the model file, so matching the control below means
  // the trained values were dropped.
  EXPECT_NE(convertRaw(kWeightsLastNet, whole).model, emptyBlob.model)
      << "the whole model's trained weights differ from the replacement";

  // Protobuf fills a run cut in its last 16 bytes to its declared length
  // from padding; a longer cut leaves the run short.
  for (size_t cut : {1, 4, 5, 16, 17}) {
    // Cuts of 1 to 16 bytes fall where protobuf pads the run to its declared length. A cut of 17
    // leaves the run short. Either way, the cut blob must convert as the empty one does.
    SCOPED_TRACE("cut " + std::to_string(cut) + " bytes before the end");
    // Only the read failure line is added; the model file must hold no value taken from the
    // damaged run.
    expectSameOutcome(convertRaw(kWeightsLastNet, whole.substr(0, whole.size() - cut)), emptyBlob,
                      "ERROR: Reading binary proto file\n");
  }
}

// 4 MiB of zero bytes (4 << 20 = 4,194,304). A zero tag ends the parse without fault, so no error
// line appears and the outcome equals an empty trained model.
TEST(DamagedTrainedModel, ZerosReadAsAnEmptyModel) {
  // A zero tag ends the message at once.
  expectSameOutcome(convertRaw(kWeightsLastNet, std::string(size_t{4} << 20, '\0')),
                    convertRaw(kWeightsLastNet, ""), "");
}

namespace {

// A nameless trained layer serves the description's nameless inner product,
// whose fraction bits the Softmax takes, so whether it serves shows in the
// network file.
const std::string kNamelessIpNet =
    kData + "layer { type: \"InnerProduct\" bottom: \"data\" top: \"ip\" " + kIpSettings +
    " }\n" + layer("prob", "Softmax", {"ip"}, {"prob"});

// The fields of a trained layer with two blobs and fraction bits, no name.
std::string namelessLayerFields() {
  // Two one-value blobs, so the layer has blobs before any name would come.
  caffe::NetParameter model;
  caffe::LayerParameter* trained = testing_support::addTrainedLayer(model, "", {{0.5f}, {1.0f}});
  // clear_name removes the field rather than leaving it empty, so the serialization holds no name
  // at all.
  trained->clear_name();
  // The Softmax takes its fraction bits from the layer it reads. This value therefore shows in the
  // network file only when this trained layer serves the inner product.
  trained->mutable_quantization_param()->set_fl_layer_out(3);
  // Only the layer's own fields, without the entry's tag and length; layerEntry adds those.
  return trained->SerializeAsString();
}

// Field 100 is the `layer` entry of NetParameter in caffe.proto.
std::string layerEntry(const std::string& fields) { return lengthField(100, fields); }

}  // namespace

TEST(DamagedTrainedModel, ALayerCutBeforeAnyWholeNameServesNoLayer) {
  // A file that ends inside the nameless layer never says that it has none.
  const std::string& description = kNamelessIpNet;
  // The whole entry is the control: its settings do serve the nameless inner product.
  const std::string whole = layerEntry(namelessLayerFields());
  const Outcome empty = convertRaw(description, "");
  // Without this difference, matching the empty run below would prove nothing.
  EXPECT_NE(convertRaw(description, whole).network, empty.network)
      << "the whole layer's settings serve the inner product";

  // Every cut: in the entry's tag, in or right after its length, in or
  // after its blobs, in its settings.
  for (size_t size = 1; size < whole.size(); ++size) {
    SCOPED_TRACE("the first " + std::to_string(size) + " bytes");
    expectSameOutcome(convertRaw(description, whole.substr(0, size)), empty,
                      "ERROR: Reading binary proto file\n");
  }
}

TEST(DamagedTrainedModel, TheLastLayerAFailedParseReachedServesOnlyUnderANameItRead) {
  // The parse stops at a fault and never reads the name written after it,
  // so the layer would serve the nameless inner product. Some faults lie in
  // fields read only by the parse, not by the reader's own walk.
  const std::string fields = namelessLayerFields();
  // Field 1 of a layer is its name. "zz", placed after a fault, is a name the parse never reaches.
  const std::string zz = lengthField(1, "zz");
  // A name field that is present and empty: the file then says the name is empty.
  const std::string emptyName = lengthField(1, "");
  // Wire type 7 is not one protobuf defines, so the parse fails at this tag.
  const std::string refusedTag = testing_support::varint(999 << 3 | 7);
  const std::string oddLossWeight = lengthField(5, std::string(5, '\0'));  // not whole floats
  // A blob (field 7) whose shape carries a varint running past the ten bytes a varint may take.
  // The parse therefore fails inside the blob, before the name.
  const std::string runawayShape =
      lengthField(7, lengthField(5, std::string(4, '\0')) +
                         lengthField(7, '\x08' + std::string(10, '\xff') + '\x01'));
  // Drops `cut` bytes from the end. In its row, 5 bytes cut the trailing type field short, after
  // the whole name.
  auto cutShort = [](const std::string& bytes, size_t cut) {
    return bytes.substr(0, bytes.size() - cut);
  };
  struct Row {
    const char* what;
    std::string damaged;
    // An empty servesAs runs the control on an empty trained model, so the damaged layer must
    // serve no layer at all.
    std::string servesAs;  // the file whose layers serve as the damaged one's do; "" for none
  };
  // The rows ending in a damaged layer with no name read must convert as if no trained layer
  // existed. A whole empty name read before the fault lets the layer serve as its undamaged
  // prefix. So does a nameless layer whose whole entry precedes a named last layer.
  const std::vector<Row> rows = {
      {"a malformed entry length", "\xa2\x06\x89\x80\x80\x80\x10" + fields + zz, ""},
      {"a refused tag before the name", layerEntry(fields + refusedTag + zz), ""},
      {"a packed loss_weight of 5 bytes before the name", layerEntry(fields + oddLossWeight + zz),
       ""},
      {"a refused tag inside convolution_param before the name",
       layerEntry(fields + lengthField(106, refusedTag) + zz), ""},
      {"a runaway varint in a blob's shape before the name", layerEntry(fields + runawayShape + zz),
       ""},
      {"a packed loss_weight of 5 bytes, a whole name, then the file's end",
       cutShort(layerEntry(fields + oddLossWeight + zz + lengthField(2, "InnerProduct")), 5), ""},
      {"a malformed name length", layerEntry(fields + "\x0a\xff\xff\xff\xff\x0f") + zz, ""},
      {"a whole nameless layer, then a fault at the top level", layerEntry(fields) + refusedTag,
       ""},
      {"a fault after a whole empty name", layerEntry(emptyName + fields + refusedTag + zz),
       layerEntry(emptyName + fields)},
      {"a packed loss_weight of 5 bytes after a whole empty name",
       layerEntry(emptyName + fields + oddLossWeight + zz), layerEntry(emptyName + fields)},
      {"a whole nameless layer, then a whole named one and a fault at the top level",
       layerEntry(fields) + layerEntry(lengthField(1, "other")) + refusedTag,
       layerEntry(fields) + layerEntry(lengthField(1, "other"))},
  };
  // A single empty-model run, to check that each control actually changes the network file.
  const Outcome empty = convertRaw(kNamelessIpNet, "");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome served = convertRaw(kNamelessIpNet, row.servesAs);
    // Only rows with a control check it, since the empty control equals `empty` by construction.
    if (!row.servesAs.empty()) {
      EXPECT_NE(served.network, empty.network) << "the control's layer serves the inner product";
    }
    // The damaged file must match its control in status, console, network file and model file,
    // apart from the leading read failure line.
    expectSameOutcome(convertRaw(kNamelessIpNet, row.damaged), served,
                      "ERROR: Reading binary proto file\n");
  }
}
