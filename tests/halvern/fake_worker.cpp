// The data provider with the recording batch runner: the workers of the tests.
#include "fake_backend.h"

int main(int argc, char** argv) {
  pellam::halvern::set_backend(std::make_shared<pellam::halvern::fake::FakeBackend>());
  return pellam::halvern::run(std::vector<std::string>(argv + 1, argv + argc));
}
