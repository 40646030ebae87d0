#include "python/library_logging.h"

#include <glog/logging.h>
#include <google/protobuf/stubs/logging.h>

#include <string>

namespace nimbrel::python {
namespace {

// Protobuf's own handler, which prints to stderr (null if none was set).
google::protobuf::LogHandler* printing_handler = nullptr;

void ForwardOnlyFatal(google::protobuf::LogLevel level, const char* filename, int line,
                      const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_FATAL && printing_handler != nullptr)
    printing_handler(level, filename, line, message);
}

}  // namespace

void SilenceLibraryLogging() {
  google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(ForwardOnlyFatal);
  if (previous != ForwardOnlyFatal) printing_handler = previous;
  // Without InitGoogleLogging (which the embedding program may call, and which
  // must not run twice) every message at or above this level goes to stderr.
  FLAGS_minloglevel = google::GLOG_FATAL;
}

}  // namespace nimbrel::python
