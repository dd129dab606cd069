// What the service host runs: a service that starts and stops.
#pragma once

class VY_Svc {
 public:
  virtual ~VY_Svc() = default;
  // 0 when the service runs; the arguments are the program's own.
  virtual int start(int argc, char** argv) = 0;
  virtual int stop() = 0;
};
