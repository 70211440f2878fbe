#include "model_readers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "caffe.pb.h"
#include "trained_model_walk.h"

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

// Protobuf 3.21 aborts the process (an uncaught check failure, thrown as
// FatalException) when its input ends at byte 2147483647 exactly on a field
// of the top level, after it has read every field but before it checks the
// required ones. Such a parse succeeded where those are all present, as the
// same file cut one field earlier does; the walk tells it from any other
// failure of that check. An empty merge runs protobuf's own check of the
// required fields, which names the missing ones on standard error as the
// parse would have.
bool parseReadingUpToTheLimit(google::protobuf::MessageLite* message,
                              google::protobuf::io::CodedInputStream* input,
                              const WalkEnd& walked) {
  try {
    return message->ParseFromCodedStream(input);
  } catch (const google::protobuf::FatalException&) {
    return walked.cleanAtLimit && message->MergeFromString(std::string());
  }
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
  return readBinaryModelUpTo(fileName, message, kTotalBytesLimit);
}

bool readBinaryModelUpTo(const char* fileName, google::protobuf::MessageLite* message,
                         int totalBytesLimit) {
  using namespace google::protobuf;
  bool ok;
  int fd = _open(fileName, kReadOnly | kBinary);
  if (fd < 0) {
    ok = reportOpenFailure(fileName);
  } else {
    auto* net = dynamic_cast<caffe::NetParameter*>(message);
    const WalkEnd walked = net != nullptr ? presizeTrainedModel(fd, net, totalBytesLimit) : WalkEnd{};
    auto* rawInput = new io::FileInputStream(fd, -1);
    auto* codedInput = new io::CodedInputStream(rawInput);
    // Trained models run far beyond the default limit. This protobuf release
    // takes no warning threshold; its default limit is already this value.
    codedInput->SetTotalBytesLimit(totalBytesLimit);
    ok = parseReadingUpToTheLimit(message, codedInput, walked);
    // The coded stream hands its unused bytes back to the file stream, so it
    // must go first.
    delete codedInput;
    int readError = rawInput->GetErrno();
    delete rawInput;
    _close(fd);
    if (readError != 0) ok = reportReadFailure(fileName, readError);
    if (!ok && net != nullptr) dropValuesPastWalk(net, walked);
  }
  if (!ok) printf("ERROR: Reading binary proto file\n");
  return ok;
}
