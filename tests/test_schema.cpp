// The schema as the importer reads it: the defaults of unset fields, the
// field numbers a trained model is placed by, and what the text form rejects.

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>

#include "caffe.pb.h"

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

namespace {

// Expects a successful parse but still returns whatever was parsed, so a failing case reports the
// text and continues.
caffe::NetParameter parseText(const std::string& text) {
  caffe::NetParameter net;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &net)) << text;
  return net;
}

// Swallows standard error, so a rejected parse prints nothing, and returns only whether the parse
// succeeded.
bool textAccepted(const std::string& text) {
  caffe::NetParameter net;
  testing::internal::CaptureStderr();
  const bool ok = google::protobuf::TextFormat::ParseFromString(text, &net);
  testing::internal::GetCapturedStderr();
  return ok;
}

// Counts `message` itself plus every message nested in it at any depth, and adds each one's
// enumeration count to `enums`.
void countTypes(const Descriptor* message, int& messages, int& enums) {
  ++messages;
  enums += message->enum_type_count();
  for (int i = 0; i < message->nested_type_count(); ++i)
    countTypes(message->nested_type(i), messages, enums);
}

}  // namespace

TEST(SchemaFile, RegistersAsCaffeProtoWithEveryType) {
  const FileDescriptor* file = caffe::NetParameter::descriptor()->file();
  EXPECT_EQ(file->name(), "caffe.proto");
  EXPECT_EQ(file->package(), "caffe");
  EXPECT_EQ(file->dependency_count(), 0);
  int messages = 0;
  // Starts from the file-level enumerations; enumerations nested in messages are added by
  // countTypes.
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i)
    countTypes(file->message_type(i), messages, enums);
  EXPECT_EQ(file->message_type_count(), 70);
  // 71 counted messages against 70 top-level ones means exactly one message type is nested.
  EXPECT_EQ(messages, 71);
  EXPECT_EQ(enums, 33);
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("caffe.proto"),
            file);
}

// Trained models written by other tools are placed by these numbers and
// wire types; the importer reads exactly these fields from them.
TEST(SchemaFile, FieldsReadFromATrainedModel) {
  struct Expected {
    const char* field;  // full name
    int number;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    bool packed;
  };
  const Expected fields[] = {
      {"caffe.NetParameter.name", 1, FieldDescriptor::TYPE_STRING, FieldDescriptor::LABEL_OPTIONAL, false},
      {"caffe.NetParameter.layer", 100, FieldDescriptor::TYPE_MESSAGE, FieldDescriptor::LABEL_REPEATED, false},
      {"caffe.NetParameter.layers", 2, FieldDescriptor::TYPE_MESSAGE, FieldDescriptor::LABEL_REPEATED, false},
      {"caffe.LayerParameter.name", 1, FieldDescriptor::TYPE_STRING, FieldDescriptor::LABEL_OPTIONAL, false},
      {"caffe.LayerParameter.blobs", 7, FieldDescriptor::TYPE_MESSAGE, FieldDescriptor::LABEL_REPEATED, false},
      {"caffe.LayerParameter.quantization_param", 147, FieldDescriptor::TYPE_MESSAGE, FieldDescriptor::LABEL_OPTIONAL, false},
      {"caffe.QuantizationParameter.fl_layer_out", 7, FieldDescriptor::TYPE_INT32, FieldDescriptor::LABEL_OPTIONAL, false},
      {"caffe.QuantizationParameter.fl_layer_in", 6, FieldDescriptor::TYPE_INT32, FieldDescriptor::LABEL_REPEATED, false},
      {"caffe.BlobProto.data", 5, FieldDescriptor::TYPE_FLOAT, FieldDescriptor::LABEL_REPEATED, true},
      {"caffe.BlobProto.double_data", 8, FieldDescriptor::TYPE_DOUBLE, FieldDescriptor::LABEL_REPEATED, true},
      {"caffe.BlobShape.dim", 1, FieldDescriptor::TYPE_INT64, FieldDescriptor::LABEL_REPEATED, true},
  };
  // Looks fields up by their full dotted names in the generated pool. A renamed or removed field
  // fails the ASSERT for that entry.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const Expected& e : fields) {
    SCOPED_TRACE(e.field);
    const FieldDescriptor* field = pool->FindFieldByName(e.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), e.number);
    EXPECT_EQ(field->type(), e.type);
    EXPECT_EQ(field->label(), e.label);
    // The repeated numeric fields listed as packed must be packed, so their values are stored
    // together in one length-delimited field.
    EXPECT_EQ(field->is_packed(), e.packed);
  }
  // Declaration order, not number order.
  EXPECT_EQ(caffe::BlobProto::descriptor()->field(0)->name(), "shape");
}

TEST(SchemaDefaults, LayerWithoutParameterMessages) {
  const caffe::NetParameter net = parseText("layer { name: \"bare\" type: \"Convolution\" }");
  ASSERT_EQ(net.layer_size(), 1);
  const caffe::LayerParameter& layer = net.layer(0);

  // An unset sub-message reads as the default instance, so these values are the schema's declared
  // defaults; for example, both fractional-length fields read 16.
  const caffe::QuantizationParameter& q = layer.quantization_param();
  EXPECT_EQ(q.fl_layer_out(), 16);
  EXPECT_EQ(q.fl_weights(), 16);
  EXPECT_FALSE(q.unsigned_layer_out());
  EXPECT_FALSE(q.quantize_layer_out());
  EXPECT_EQ(q.fl_layer_in_size(), 0);

  // num_output reads 0 and group reads 1 while unset, and the repeated geometry fields are empty
  // rather than holding a default.
  const caffe::ConvolutionParameter& conv = layer.convolution_param();
  EXPECT_EQ(conv.num_output(), 0u);
  EXPECT_TRUE(conv.bias_term());
  EXPECT_EQ(conv.group(), 1u);
  EXPECT_EQ(conv.pad_size(), 0);
  EXPECT_EQ(conv.kernel_size_size(), 0);
  EXPECT_EQ(conv.stride_size(), 0);
  EXPECT_EQ(conv.dilation_size(), 0);

  const caffe::PoolingParameter& pool = layer.pooling_param();
  EXPECT_EQ(pool.pool(), caffe::PoolingParameter::MAX);
  EXPECT_EQ(pool.stride(), 1u);
  EXPECT_EQ(pool.kernel_size(), 0u);
  EXPECT_EQ(pool.pad(), 0u);
  EXPECT_FALSE(pool.global_pooling());

  EXPECT_EQ(layer.eltwise_param().operation(), caffe::EltwiseParameter::SUM);
  EXPECT_TRUE(layer.inner_product_param().bias_term());
}

// Enumerations whose declared default is not their first value, and ones
// that have no value 0 at all.
TEST(SchemaDefaults, EnumerationDefaults) {
  // `state { }` marks state as present with no fields, so phase reads its declared default. The
  // empty include entry does the same for its own phase field.
  const caffe::NetParameter net = parseText("state { } layer { include { } }");
  EXPECT_EQ(net.state().phase(), caffe::TEST);
  ASSERT_EQ(net.layer_size(), 1);
  ASSERT_EQ(net.layer(0).include_size(), 1);
  EXPECT_EQ(net.layer(0).include(0).phase(), caffe::TRAIN);

  caffe::HingeLossParameter hinge;
  EXPECT_EQ(hinge.norm(), caffe::HingeLossParameter::L1);
  // The default's numeric value is 1, and it reads so without any value being set.
  EXPECT_EQ(static_cast<int>(hinge.norm()), 1);
  caffe::ReductionParameter reduction;
  EXPECT_EQ(reduction.operation(), caffe::ReductionParameter::SUM);
  EXPECT_EQ(static_cast<int>(reduction.operation()), 1);
}

TEST(SchemaText, SingularAndRepeatedKernelSize) {
  const caffe::NetParameter conv =
      parseText("layer { convolution_param { kernel_size: 3 kernel_size: 5 } }");
  ASSERT_EQ(conv.layer(0).convolution_param().kernel_size_size(), 2);
  EXPECT_EQ(conv.layer(0).convolution_param().kernel_size(1), 5u);

  // kernel_size is repeated in convolution_param but singular in pooling_param, so the second
  // occurrence there is rejected.
  EXPECT_FALSE(textAccepted("layer { pooling_param { kernel_size: 3 kernel_size: 5 } }"));
}

TEST(SchemaText, PoolMethodNames) {
  EXPECT_EQ(parseText("layer { pooling_param { pool: AVE } }").layer(0).pooling_param().pool(),
            caffe::PoolingParameter::AVE);
  EXPECT_EQ(parseText("layer { pooling_param { pool: STOCHASTIC } }")
                .layer(0).pooling_param().pool(),
            caffe::PoolingParameter::STOCHASTIC);
  // MIN is not a declared value name, so the text parse fails.
  EXPECT_FALSE(textAccepted("layer { pooling_param { pool: MIN } }"));
}

TEST(SchemaText, LegacyLayersListIsNotLayer) {
  // `layers` is a separate repeated field from `layer`, and its type is written as an enumeration
  // name rather than a string.
  const caffe::NetParameter net = parseText("layers { name: \"old\" type: CONVOLUTION }");
  EXPECT_EQ(net.layers_size(), 1);
  EXPECT_EQ(net.layer_size(), 0);
}

// An enumeration value the schema does not declare is kept aside in binary
// form, and the field reads as unset.
TEST(SchemaBinary, UndeclaredPoolValueIsSetAside) {
  caffe::PoolingParameter pool;
  ASSERT_TRUE(pool.ParseFromString(std::string("\x08\x03\x18\x02", 4)));  // pool 3, stride 2
  // The undeclared value does not set the field, so has_pool is false and the getter falls back to
  // MAX. Stride, a declared value, is still read.
  EXPECT_FALSE(pool.has_pool());
  EXPECT_EQ(pool.pool(), caffe::PoolingParameter::MAX);
  EXPECT_EQ(pool.stride(), 2u);
  // The value 3 survives only among the unknown fields, under field number 1.
  const auto& unknown = pool.GetReflection()->GetUnknownFields(pool);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 3u);
}
