// Decodes arbitrary bytes as an event-editing program, loads it and runs it on two events. Every
// run must end within the evaluation, depth, work and memory budgets, without crashing.
#include <cstddef>
#include <cstdint>

#include "measurement/messages/APMPBProgram.h"
#include "measurement/script/APMPEvent.h"
#include "measurement/script/APMPEventEditing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto program = APMPBProgram::initWithBuffer(platform::Object::Data(data, data + size));
  if (!program) return 0;
  APMPEventEditing editing;
  platform::Error error;
  if (!editing.loadProgram(*program, &error)) return 0;
  APMPEvent event("purchase", 1700000000.5,
                  {{"value", platform::Object::number(9.5)},
                   {"count", platform::Object::integer(3)},
                   {"_err", platform::Object::integer(1)},
                   {"item", platform::Object("shoe")},
                   {"items", platform::Object(platform::Object::Array{
                                 platform::Object(platform::Object::Dictionary{{"id", platform::Object("a")}})})}});
  for (int i = 0; i < 2; ++i) {
    editing.handleEvent(event, &error);
    for (const APMPEvent& created : editing.eventContext().eventsToLog()) (void)created.name();
  }
  return 0;
}
