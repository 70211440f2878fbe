#pragma once

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

// Fill `message` from a protobuf text file (the network description).
// Returns true when the file was read and parsed whole.
bool readTextModel(const char* fileName, google::protobuf::Message* message);

// Fill `message` from a protobuf binary file (the trained model).
// Returns true when the file was read and parsed whole.
bool readBinaryModel(const char* fileName, google::protobuf::MessageLite* message);

// readBinaryModel with the parse's input ending after `totalBytesLimit`
// bytes instead of 2147483647, so that what happens at the limit can be
// seen on small files.
bool readBinaryModelUpTo(const char* fileName, google::protobuf::MessageLite* message,
                         int totalBytesLimit);
