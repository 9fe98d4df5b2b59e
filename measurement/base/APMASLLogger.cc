/*
 * Maps the monitor's 0-8 levels onto the utilities logger's levels, pads message codes to six
 * digits and writes each console line through QPLOSLogBasic with every "%" of the text doubled.
 */
#include "measurement/base/APMASLLogger.h"

#include "platform/foundation/format.h"
#include "platform/utilities/QPLLogger.h"

int APMASLLogger::QPLLoggerLevelFromLogLevel(int64_t logLevel) {
  switch (logLevel) {
    case 0:
    case 1:
    case 2:
      return kQPLLoggerLevelError;
    case 3:
    case 4:
    case 5:
      return kQPLLoggerLevelWarning;
    case 6:
      return kQPLLoggerLevelNotice;
    case 7:
    case 8:
      return kQPLLoggerLevelDebug;
    default:
      return kQPLLoggerLevelWarning;
  }
}

std::string APMASLLogger::messageCodeString(int64_t messageCode) {
  // Codes below six digits are zero-padded (2000 -> "I-DOZ002000"); a wider code prints in full.
  return platform::format("I-DOZ%06ld", messageCode);
}

void APMASLLogger::logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                              int64_t withLogLevel) {
  // The logger treats its message as a format; doubling every "%" makes it print the text as is.
  std::string escaped;
  // The eight extra bytes cover a few doubled signs; more simply grow the string.
  escaped.reserve(message.size() + 8);
  for (char c : message) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  // Only level 7 is forced; level 8 maps to the same debug level but stays subject to the logger's
  // own level.
  QPLOSLogBasic(QPLLoggerLevelFromLogLevel(withLogLevel), kAPMLoggerSubsystem, logTag, withLogLevel == 7,
                messageCodeString(messageCode), escaped);
}
