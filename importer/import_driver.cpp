/*
 * Runs one whole conversion. runImport clears the shared layer table and network record and reads
 * both Caffe files. convert then refuses output paths that name another file of the run.
 * writeModelFile opens the ZARN model file and fills one input data slot per declared input. It
 * then walks the description layers, dispatching each by type to a translator that fills slots and
 * may append blocks to the model file, and assembles the record from the slots. The network file
 * is written only after the model file succeeds, from that same record. Fatal problems unwind as
 * ImportAbort and become the returned status.
 */
#include "import_driver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "caffe.pb.h"
#include "dispatch.h"
#include "import_error.h"
#include "layer_fields.h"
#include "model_readers.h"
#include "network_assembly.h"
#include "output_files.h"
#include "records.h"

namespace {

// Working slots shared by input creation, every translator (through TranslatorArgs) and assembly;
// runImport zeroes them, so fields no step writes read as zero.
ImportLayer layerTable[kMaxSlots];
// Filled while the model file is written and read afterwards by writeNetworkFile, so it must
// outlive both reportingFailures calls.
NetworkRecord networkRecord;

void printUsage() {
  printf("Number of input parameters are not enough \n");
  printf("Usage : \n EXE \"Input Caffe Network Proto Text\" \"Input Caffe Model Bin File\" "
         "\"Output ZARN Network Bin File Name\" \"Output ZARN Model File Bin Name\"\n");
}

// An input slot has no producer to link. Its name goes into both the slot name and output name 0,
// because producer searches compare output names, so later layers find it by their bottom name.
void fillInputDataLayer(ImportLayer& slot, const std::string& name, int32_t dataId) {
  slot.layerType = ZARN_DataLayer;
  slot.inputCount = -1;
  slot.outputCount = 1;
  copyName(slot.name, name, name.c_str(), "input");
  copyName(slot.outputNames[0], name, name.c_str(), "input");
  slot.outputs[0].dataId = dataId;
  slot.outputs[0].elementType = 0;
}

// Dimension l of an input's shape as the record holds it, its low 32 bits.
// A value that reads as negative there describes no buffer the inference
// library can hold.
int32_t storedInputDim(const std::string& name, const caffe::BlobShape& shape, int l) {
  static const char kDimNames[kMaxDims] = {'N', 'C', 'H', 'W'};
  const int64_t given = shape.dim(l);
  const int32_t stored = static_cast<int32_t>(static_cast<uint64_t>(given));
  // Non-negative low bits are accepted even when the given value is larger: 4294967297 (2^32 + 1)
  // is stored as 1.
  if (stored >= 0) return stored;
  // The two values are equal only when the given value was itself a negative 32-bit number, such
  // as -1, so the message prints one number.
  if (given == stored)
    refuseInput(name.c_str(), "its input_shape dim %d (%c) is %d; dimensions must not be negative",
                l, kDimNames[l], stored);
  // Otherwise truncation made it negative: 3000000000 is stored as -1294967296, and the message
  // prints both values.
  refuseInput(name.c_str(),
              "its input_shape dim %d (%c) is %lld, stored in 32 bits as %d; dimensions must not "
              "be negative",
              l, kDimNames[l], static_cast<long long>(given), stored);
}

// Buffer ids come from dataIndex, one per input, in declaration order. Every check runs before the
// slot is written.
void createInputLayers(const caffe::NetParameter& netStructure, int32_t& layerIndex,
                       int32_t& dataIndex) {
  const int32_t inputCount = netStructure.input_size();
  if (inputCount == 0) {
    // layerIndex is 0 when this is called from writeModelFile, so the default slot always exists.
    printf("Input layer(s) not Available.. Assuming below one Input Layer !!");
    ImportLayer& slot = layerTable[layerIndex];
    fillInputDataLayer(slot, "indata", dataIndex++);
    slot.outputs[0].dimCount = 4;
    const int32_t defaultDims[kMaxDims] = {1, 3, 720, 1280};
    std::copy(defaultDims, defaultDims + kMaxDims, slot.outputs[0].dims);
    ++layerIndex;
    return;
  }
  for (int32_t i = 0; i < inputCount; ++i) {
    const std::string& name = netStructure.input(i);
    // Checked here so that an overlong name is reported as an input; copyName would report it as a
    // layer.
    if (name.size() >= static_cast<size_t>(kNameSize))
      refuseInput(name.c_str(), "its name is %zu bytes long; names must be shorter than %d bytes",
                  name.size(), kNameSize);
    if (layerIndex >= kMaxSlots)
      refuseInput(name.c_str(), "the layer table is full (%d slots)", kMaxSlots);
    // input_shape is indexed in step with input, so fewer shapes than inputs is refused.
    if (i >= netStructure.input_shape_size())
      refuseInput(name.c_str(), "it has no input_shape entry (%d given for %d inputs)",
                  netStructure.input_shape_size(), inputCount);
    const caffe::BlobShape& shape = netStructure.input_shape(i);
    // A shape with fewer than kMaxDims dims keeps a smaller dimCount. The remaining dims stay zero
    // from the reset.
    if (shape.dim_size() > kMaxDims)
      refuseInput(name.c_str(), "its input_shape has %d dims; at most %d are supported",
                  shape.dim_size(), kMaxDims);
    ImportLayer& slot = layerTable[layerIndex];
    fillInputDataLayer(slot, name, dataIndex++);
    slot.outputs[0].dimCount = shape.dim_size();
    for (int l = 0; l < shape.dim_size(); ++l)
      slot.outputs[0].dims[l] = storedInputDim(name, shape, l);
    ++layerIndex;
  }
}

// After each translator returns, the entry's counter rule moves the slot and buffer-id counters.
void translateLayers(const caffe::NetParameter& netStructure, const caffe::NetParameter& netParams,
                     FILE* paramFile, int32_t& layerIndex, int32_t& dataIndex) {
  const int32_t numLayers = netStructure.layer_size();
  for (int32_t h = 0; h < numLayers; ++h) {
    const caffe::LayerParameter& layer = netStructure.layer(h);
    // The name goes into the next free slot whatever the type. A full table
    // has no such slot; a layer that needs one is refused by its translator,
    // while one that folds into an earlier slot still converts.
    if (layer.name().size() >= static_cast<size_t>(kNameSize))
      refuseLayer(layer.name().c_str(),
                  "its name is %zu bytes long; names must be shorter than %d bytes",
                  layer.name().size(), kNameSize);
    if (layerIndex < kMaxSlots)
      copyName(layerTable[layerIndex].name, layer.name(), layer.name().c_str(), "layer");

    // An unknown type leaves both counters unchanged, so the name just copied is overwritten by
    // the next layer that takes that slot.
    const DispatchEntry* entry = findDispatchEntry(layer.type());
    if (entry == nullptr) {
      printf("Unsuported Layer Type : %s !!!!\n", layer.type().c_str());
      continue;
    }
    TranslatorArgs args{layerTable, paramFile, h, layerIndex, dataIndex, netStructure, netParams};
    entry->translate(args);
    // TranslatorAdvances changes neither counter here.
    switch (entry->counterRule) {
      case CounterRule::AdvanceBoth:
        ++layerIndex;
        ++dataIndex;
        break;
      case CounterRule::AdvanceLayerOnly:
        ++layerIndex;
        break;
      case CounterRule::TranslatorAdvances:
        break;
    }
  }
}

// Everything the ZARN model file receives, from its creation to its close;
// the network record is filled on the way.
int writeModelFile(const RunFiles& files, const caffe::NetParameter& netStructure,
                   const caffe::NetParameter& netParams) {
  // "wb+" creates the file or truncates an existing one.
  OutputFile paramFile(fopen(files.zarnModel, "wb+"));
  if (!paramFile) {
    printf("Could not open %s file for writing \n", files.zarnModel);
    return -1;
  }
  // Repeats the network-versus-model check through the open handle. Before opening, a model path
  // that did not yet exist could not be stat'ed and so never matched.
  refuseNetworkFileOverModelFile(paramFile.get(), files);
  if (netStructure.has_name())
    printf("Name of the Network : %15s \n", netStructure.name().c_str());
  printf("Num Inputs : %15d \n", netStructure.input_size());

  int32_t layerIndex = 0;
  int32_t dataIndex = 0;
  createInputLayers(netStructure, layerIndex, dataIndex);
  translateLayers(netStructure, netParams, paramFile.get(), layerIndex, dataIndex);
  printf(" Num of Layer Detected : %3d \n", layerIndex);

  // Runs after every translator, since it needs the final slot count.
  const int64_t macTotal = assembleNetworkRecord(layerTable, layerIndex, networkRecord);
  printTotals(macTotal);
  finishOutput(paramFile);
  return 0;
}

// argv 1 and 2 are the Caffe description and model, argv 3 and 4 the ZARN network and model files.
// A non-zero model status skips the network file entirely.
int convert(char** argv, const caffe::NetParameter& netStructure,
            const caffe::NetParameter& netParams) {
  const RunFiles files{argv[1], argv[2], argv[3], argv[4]};
  refuseOutputsOverOtherFiles(files);
  const int modelStatus = reportingFailures(
      files.zarnModel, [&] { return writeModelFile(files, netStructure, netParams); });
  if (modelStatus != 0) return modelStatus;
  return reportingFailures(files.zarnNetwork,
                           [&] { return writeNetworkFile(files.zarnNetwork, networkRecord); });
}

}  // namespace

int runImport(int argc, char** argv) {
  // The reset precedes the argument check so that every call, even a refused one, starts from
  // empty tables.
  memset(layerTable, 0, sizeof(layerTable));
  memset(&networkRecord, 0, sizeof(networkRecord));
  caffe::NetParameter netStructure;
  caffe::NetParameter netParams;
  if (argc < 5) {
    printUsage();
    return -1;
  }
  printf("Caffe Network File : %s  \n", argv[1]);
  printf("Caffe Model File   : %s  \n", argv[2]);
  printf("ZARN Network File  : %s  \n", argv[3]);
  printf("ZARN Model File    : %s  \n", argv[4]);
  try {
    readTextModel(argv[1], &netStructure);
    readBinaryModel(argv[2], &netParams);
    return convert(argv, netStructure, netParams);
  } catch (const ImportAbort& abort) {
    return abort.status;
  } catch (const std::bad_alloc&) {
    printf("Cannot import network : out of memory\n");
    return -1;
  }
}
