// Fuzz target: every message parsed by the records' own codec (as production does), by nanopb
// with the runtime's callbacks, and by libprotobuf; an input is refused by all three or accepted
// by all three and encoded again to the same bytes, except for the differences the runtime
// documents (NANODifferential.h). The first byte picks the message, the rest is parsed.
#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/NANODifferential.h"
#include "audience.nano.h"
#include "audience.pb.h"
#include "experiment.nano.h"
#include "measurement_config.nano.h"
#include "program.nano.h"
#include "skadnetwork.nano.h"
#include "upload.nano.h"
#include "experiment.pb.h"
#include "measurement_config.pb.h"
#include "program.pb.h"
#include "skadnetwork.pb.h"
#include "upload.pb.h"

using nano_diff::allMessages;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The runtime prints every refused input on standard output; libFuzzer reports on stderr.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  nano_diff::prepareLibprotobuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static nano_diff::Checker* checker = new nano_diff::Checker();
  static const std::vector<const NANOMessageDescriptor*>* messages =
      new std::vector<const NANOMessageDescriptor*>(allMessages());
  if (size == 0) return 0;
  const NANOMessageDescriptor& descriptor = *(*messages)[data[0] % messages->size()];
  std::string problem = checker->check(descriptor, data + 1, size - 1);
  if (!problem.empty()) {
    fprintf(stderr, "%s: %s\n", descriptor.className, problem.c_str());
    abort();
  }
  return 0;
}
