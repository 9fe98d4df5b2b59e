// The engine's test fixture: the platform environment of PlatformTest, then the engine side's
// start-up registrations, as the app's start-up runs them before main.
#ifndef MEASUREMENT_TESTING_ENGINE_FIXTURE_H_
#define MEASUREMENT_TESTING_ENGINE_FIXTURE_H_

#include "tests/support/platform_fixture.h"

namespace vlx::test {

class EngineTest : public PlatformTest {
 protected:
  EngineTest();
};

}  // namespace vlx::test

#endif  // MEASUREMENT_TESTING_ENGINE_FIXTURE_H_
