#include "measurement/testing/engine_fixture.h"

#include "measurement/api/APMStartupRegistrations.h"

namespace vlx::test {

EngineTest::EngineTest() { APMRunStartupRegistrations(); }

}  // namespace vlx::test
